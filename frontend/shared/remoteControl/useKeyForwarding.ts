// Forwards the operator's keys to the running child while `active`; a last empty set goes out
// when forwarding ends with keys still held. The held set is a lease: it goes out again every
// KEY_RENEW_MS while keys are held, and the core lets go of a set not renewed within a second.
// When this page or the studio stood still (a renewal came late, a set went unanswered or was
// answered late) the core has let go meanwhile, and so does the page: a key drives again only
// once pressed again.
import { useEffect } from "react";
import { invokeCommand } from "../commands";
import { isStaleInput, STALE_INPUT_MS } from "../staleInput";
import { forwardedKeyName, isEditableTarget, pressKey, releaseKey } from "./teleopKeys";

export const KEY_RENEW_MS = 250;

export function useKeyForwarding(active: boolean, nickname: string) {
  useEffect(() => {
    if (!active || !nickname) return;
    let held: readonly string[] = [];
    let renewal: ReturnType<typeof setInterval> | null = null;
    let lastSentAt = 0;
    // When each set of held keys still unanswered was made.
    const unanswered = new Map<number, number>();
    let nextSet = 0;
    const send = (keys: readonly string[]) => {
      // Stamped when made: a set the core reads only after a hang drives nothing.
      const sentAtMs = Date.now();
      lastSentAt = sentAtMs;
      const set = nextSet++;
      if (keys.length > 0) unanswered.set(set, sentAtMs);
      invokeCommand("set_remote_teleop_keys", { nickname, keys: [...keys], sentAtMs }).then(
        () => {
          const late = unanswered.has(set) && Date.now() - sentAtMs > STALE_INPUT_MS;
          unanswered.delete(set);
          if (late) letGo();
        },
        () => unanswered.delete(set),
      );
      if (keys.length > 0 && renewal === null) renewal = setInterval(renew, KEY_RENEW_MS);
      if (keys.length === 0 && renewal !== null) {
        clearInterval(renewal);
        renewal = null;
      }
    };
    const letGo = () => {
      unanswered.clear();
      if (held.length === 0) return;
      held = [];
      send(held);
    };
    const renew = () => {
      const now = Date.now();
      const oldest = unanswered.size > 0 ? Math.min(...unanswered.values()) : null;
      if (now - lastSentAt > STALE_INPUT_MS || (oldest !== null && now - oldest > STALE_INPUT_MS)) letGo();
      else send(held);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (isEditableTarget(event.target)) return;
      const name = forwardedKeyName(event.key);
      if (!name) return;
      event.preventDefault();
      // A press that waited out a hang is no press.
      if (isStaleInput(event)) return;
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
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keyup", onKeyUp);
    window.addEventListener("blur", letGo);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("keyup", onKeyUp);
      window.removeEventListener("blur", letGo);
      letGo();
      if (renewal !== null) clearInterval(renewal);
    };
  }, [active, nickname]);
}
