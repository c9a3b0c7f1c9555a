// Social sign-in: the child window on the studio's sign-in page, and taking its result from
// any of the four channels it may arrive on, once, and only for this attempt's state value.
import { useCallback, useEffect, useRef, useState } from "react";
import { isInShell, listen, type UnlistenFn } from "../../../shared/bridge";
import {
  APP_ORIGIN,
  DESKTOP_OAUTH_RESULT_EVENT,
  DESKTOP_OAUTH_RESULT_STORAGE_KEY,
  DESKTOP_OAUTH_STATE_STORAGE_KEY,
  DESKTOP_OAUTH_WINDOW_LABEL_PREFIX,
  createOAuthState,
  isSuccessfulOAuthResult,
  oauthCallbackAddress,
  oauthSignInAddress,
  oauthWindowLabel,
  providerLabel,
  shortenMessage,
  type DesktopOAuthResult,
  type OAuthProvider,
} from "../../../shared/auth";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import {
  closeWindowAndWait,
  createWebviewWindow,
  currentWindowLabel,
  getAllWindowLabels,
  onWindowDestroyed,
} from "../../../shared/shellPlugins";
import { setAuthSession } from "../../../shared/stores/authSession";
import { compactErrorToast } from "./compactToast";

export const RESULT_POLL_MS = 1000;
export const SOCIAL_FALLBACK_MESSAGE = "Social sign-in failed. Please try again.";

export function socialFailureMessage(result: DesktopOAuthResult): string {
  const message = result.error && result.error.trim().length > 0 ? shortenMessage(result.error) : SOCIAL_FALLBACK_MESSAGE;
  return result.provider ? `${providerLabel(result.provider)} sign-in failed. ${message}` : message;
}

/** Sets the session from a successful social result (callback page and account page alike). */
export function applySocialSession(result: DesktopOAuthResult): void {
  setAuthSession({
    isAuthenticated: true,
    accountId: result.accountId,
    email: result.email,
    provider: result.provider,
    profileHandle: null,
    profileName: null,
    accountRole: null,
    subscriptionTier: null,
    tokenBalance: null,
  });
}

function readStoredResult(): DesktopOAuthResult | null {
  let raw: string | null = null;
  try {
    raw = window.localStorage.getItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY);
  } catch {
    return null;
  }
  if (raw === null) return null;
  try {
    return JSON.parse(raw) as DesktopOAuthResult;
  } catch (error) {
    window.localStorage.removeItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY);
    console.error("[desktop-account] failed to parse stored desktop social login result", error, raw);
    return null;
  }
}

export function useSocialSignIn({
  accountApiUrl,
  onSignedIn,
}: {
  accountApiUrl: string;
  onSignedIn: (email: string) => void;
}) {
  const [pending, setPending] = useState<OAuthProvider | null>(null);
  const pendingRef = useRef<OAuthProvider | null>(null);
  // The one-time value of the attempt whose result is awaited; only that result is taken.
  const expectedState = useRef<string | null>(null);
  const lastTaken = useRef<string | null>(null);
  const onSignedInRef = useRef(onSignedIn);
  onSignedInRef.current = onSignedIn;

  const setPendingProvider = (provider: OAuthProvider | null) => {
    pendingRef.current = provider;
    setPending(provider);
  };

  const take = useCallback((result: DesktopOAuthResult | null) => {
    if (!result || typeof result !== "object") return;
    const text = JSON.stringify(result);
    if (text === lastTaken.current) {
      // The same result again by the other way: the event can come before the other window's
      // stored copy shows here, and that copy must not stay behind.
      const stored = readStoredResult();
      if (stored && JSON.stringify(stored) === text) window.localStorage.removeItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY);
      return;
    }
    lastTaken.current = text;
    window.localStorage.removeItem(DESKTOP_OAUTH_RESULT_STORAGE_KEY);
    if (!expectedState.current || result.state !== expectedState.current) {
      console.warn("[desktop-account] ignored a desktop social login result that does not belong to this sign-in attempt");
      return;
    }
    expectedState.current = null;
    setPendingProvider(null);
    if (isSuccessfulOAuthResult(result)) {
      onSignedInRef.current(result.email!);
      applySocialSession(result);
      notify("success", `Signed in with ${providerLabel(result.provider)}.`, toastSuccessDefaults);
      return;
    }
    const message = socialFailureMessage(result);
    console.error("[desktop-account] studio social login failed", message, result.provider, result);
    notify("error", message, compactErrorToast());
  }, []);

  useEffect(() => {
    if (!isInShell() || currentWindowLabel().startsWith(DESKTOP_OAUTH_WINDOW_LABEL_PREFIX)) return;
    let active = true;
    let unlisten: UnlistenFn | null = null;
    listen<DesktopOAuthResult>(DESKTOP_OAUTH_RESULT_EVENT, (event) => take(event.payload)).then(
      (stop) => {
        if (active) unlisten = stop;
        else stop();
      },
      () => {},
    );
    const fromStorage = () => take(readStoredResult());
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key === DESKTOP_OAUTH_RESULT_STORAGE_KEY) fromStorage();
    };
    window.addEventListener("focus", fromStorage);
    window.addEventListener("storage", onStorage);
    const timer = window.setInterval(fromStorage, RESULT_POLL_MS);
    fromStorage();
    return () => {
      active = false;
      unlisten?.();
      window.removeEventListener("focus", fromStorage);
      window.removeEventListener("storage", onStorage);
      window.clearInterval(timer);
    };
  }, [take]);

  const start = useCallback(
    async (provider: OAuthProvider) => {
      setPendingProvider(provider);
      try {
        const state = createOAuthState();
        expectedState.current = state;
        window.localStorage.setItem(DESKTOP_OAUTH_STATE_STORAGE_KEY, state);
        const callback = oauthCallbackAddress(window.location, state, APP_ORIGIN);
        const address = oauthSignInAddress(accountApiUrl, provider, callback, state);
        if (!isInShell()) {
          window.location.assign(address);
          return;
        }
        const label = oauthWindowLabel(provider);
        if ((await getAllWindowLabels()).includes(label)) await closeWindowAndWait(label);
        // Only the window this attempt opens ends it. The previous window of that label may be
        // gone from the shell's list while word of its end is still on its way here; that word
        // comes before the answer to the window's creation, so until then a window's end is not
        // this attempt's.
        let opened = false;
        let stopWatching: UnlistenFn = () => {};
        stopWatching = await onWindowDestroyed(label, () => {
          if (!opened) return;
          stopWatching();
          if (pendingRef.current === provider) setPendingProvider(null);
        });
        try {
          await createWebviewWindow(label, {
            url: address,
            title: provider === "google" ? "Continue with Google" : "Continue with GitHub",
            width: 540,
            height: 760,
            minWidth: 460,
            minHeight: 680,
            center: true,
            focus: true,
            resizable: true,
            maximizable: false,
            minimizable: false,
            parent: currentWindowLabel(),
          });
          opened = true;
        } catch (error) {
          stopWatching();
          setPendingProvider(null);
          console.error("[desktop-account] failed to create desktop social auth window", provider, error);
          notify("error", "Unable to open the social sign-in window. Please try again.", toastErrorDefaults);
        }
      } catch (error) {
        setPendingProvider(null);
        const message = error instanceof Error ? error.message : String(error);
        console.error("[desktop-account] failed to start studio social login", provider, message);
        notify("error", error instanceof Error ? shortenMessage(error.message) : "Unable to start social sign-in.", toastErrorDefaults);
      }
    },
    [accountApiUrl],
  );

  return { pending, start };
}

