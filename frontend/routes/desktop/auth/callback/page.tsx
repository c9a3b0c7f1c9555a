import { useLayoutEffect, useRef } from "react";
import { emit, isInShell } from "../../../../shared/bridge";
import {
  DESKTOP_OAUTH_RESULT_EVENT,
  DESKTOP_OAUTH_RESULT_STORAGE_KEY,
  DESKTOP_OAUTH_STATE_STORAGE_KEY,
  isSuccessfulOAuthResult,
  readOAuthCallback,
} from "../../../../shared/auth";
import { useRouter } from "../../../../shared/router";
import { closeWindow, hideWindow } from "../../../../shared/shellPlugins";
import { applySocialSession } from "../../account/useSocialSignIn";

export const EMIT_WAIT_MS = 300;

export default function DesktopAuthCallbackPage() {
  const router = useRouter();
  const done = useRef(false);

  useLayoutEffect(() => {
    if (done.current) return;
    done.current = true;
    const result = readOAuthCallback(window.location.search);
    if (!result) return;

    if (!isInShell()) {
      // The attempt's value was kept by the account page of this same browser tab.
      const expected = window.localStorage.getItem(DESKTOP_OAUTH_STATE_STORAGE_KEY);
      window.localStorage.removeItem(DESKTOP_OAUTH_STATE_STORAGE_KEY);
      if (isSuccessfulOAuthResult(result) && expected && result.state === expected) applySocialSession(result);
      router.replace("/desktop/account/");
      return;
    }

    void (async () => {
      try {
        window.localStorage.setItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY, JSON.stringify(result));
      } catch (error) {
        console.error("[desktop-oauth-callback] failed to persist desktop social login result", error, result);
      }
      await hideWindow().catch(() => {});
      const emitted = emit(DESKTOP_OAUTH_RESULT_EVENT, result).catch((error) => {
        console.error("[desktop-oauth-callback] failed to forward desktop social login result", error, result);
      });
      await Promise.race([emitted, new Promise((resolve) => setTimeout(resolve, EMIT_WAIT_MS))]);
      await closeWindow().catch(() => {});
    })();
  }, [router]);

  return (
    // The frame's scrolling area under the header bar, not the screen: a screen's height there
    // would scroll by the bar's height.
    <div className="flex h-full items-center justify-center bg-black">
      <p className="text-sm text-slate-500">Finishing sign-in...</p>
    </div>
  );
}
