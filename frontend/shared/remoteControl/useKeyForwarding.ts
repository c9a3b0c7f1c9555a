// Forwards the operator's keys to the running child while `active`; a last empty set goes out
// when forwarding ends with keys still held.
import { useEffect } from "react";
import { invokeCommand } from "../commands";
import { forwardedKeyName, isEditableTarget, pressKey, releaseKey } from "./teleopKeys";

export function useKeyForwarding(active: boolean, nickname: string) {
  useEffect(() => {
    if (!active || !nickname) return;
    let held: readonly string[] = [];
    const send = (keys: readonly string[]) => {
      // Stamped when made: a set the core reads only after a hang drives nothing.
      invokeCommand("set_remote_teleop_keys", { nickname, keys: [...keys], sentAtMs: Date.now() }).catch(() => {});
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (isEditableTarget(event.target)) return;
      const name = forwardedKeyName(event.key);
      if (!name) return;
      event.preventDefault();
      const next = pressKey(held, name);
      if (next === held) return;
      held = next;
      send(held);
    };
    const onKeyUp = (event: KeyboardEvent) => {
      const name = forwardedKeyName(event.key);
      if (!name) return;
      event.preventDefault();
      const next = releaseKey(held, name);
      if (next === held) return;
      held = next;
      send(held);
    };
    const onBlur = () => {
      if (held.length === 0) return;
      held = [];
      send(held);
    };
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keyup", onKeyUp);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("keyup", onKeyUp);
      window.removeEventListener("blur", onBlur);
      onBlur();
    };
  }, [active, nickname]);
}
