// The two waits of a remote-control run: its ready line after a start, its finalisation
// after a graceful stop. Both subscribe before the command is sent, so neither is missed.
import { useEffect, useRef } from "react";
import { listen, type UnlistenFn } from "../bridge";
import { isReadyLine } from "./runNames";

/** Calls `onReady` once, on the first ready line of the robot; the subscription then ends. */
export async function listenForReadyLine(
  event: string,
  nickname: string,
  readyText: string,
  onReady: () => void,
): Promise<UnlistenFn> {
  let done = false;
  let unlisten: UnlistenFn | null = null;
  const stop = () => {
    done = true;
    unlisten?.();
    unlisten = null;
  };
  unlisten = await listen<unknown>(event, (e) => {
    if (done || !isReadyLine(e.payload, nickname, readyText)) return;
    stop();
    onReady();
  });
  if (done) stop();
  return stop;
}

export interface FinalizationWait<T> {
  /** Resolves with the robot's payload, or rejects with `timeoutMessage` after `ms`. */
  wait(ms: number, timeoutMessage: string): Promise<T>;
  stop(): void;
}

export async function subscribeFinalization<T extends { nickname?: unknown }>(
  event: string,
  nickname: string,
): Promise<FinalizationWait<T>> {
  let received: T | null = null;
  let settle: ((payload: T) => void) | null = null;
  const unlisten = await listen<T>(event, (e) => {
    const payload = (e.payload ?? {}) as T;
    if (payload.nickname !== nickname || received) return;
    received = payload;
    settle?.(payload);
  });
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    wait(ms, timeoutMessage) {
      if (received) return Promise.resolve(received);
      return new Promise<T>((resolve, reject) => {
        settle = resolve;
        timer = setTimeout(() => reject(new Error(timeoutMessage)), ms);
      });
    },
    stop() {
      if (timer !== null) clearTimeout(timer);
      unlisten();
    },
  };
}

// A recording's dataset is complete once the recording was stopped and saved, or once it ended
// by itself; a recorded rollout saves its episode as it finalises.
const DATASET_SAVED_EVENTS = ["record-process-finalized", "record-process-shutdown", "rollout-process-finalized"] as const;

/** Calls `onSaved` each time a run of the robot has saved a dataset, for as long as the caller is mounted. */
export function useRecordingSaved(nickname: string, onSaved: () => void): void {
  const latest = useRef(onSaved);
  latest.current = onSaved;
  useEffect(() => {
    let live = true;
    const unlisteners: UnlistenFn[] = [];
    for (const event of DATASET_SAVED_EVENTS) {
      void listen<{ nickname?: unknown }>(event, (e) => {
        if (live && (e.payload as { nickname?: unknown } | null)?.nickname === nickname) latest.current();
      }).then((unlisten) => {
        if (live) unlisteners.push(unlisten);
        else unlisten();
      }, () => {});
    }
    return () => {
      live = false;
      for (const unlisten of unlisteners) unlisten();
    };
  }, [nickname]);
}
