import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import { Eye, EyeOff, LogOut } from "lucide-react";
import { isInShell, openUrl } from "../../../shared/bridge";
import {
  StudioLoginError,
  accountAddresses,
  credentialsLoginMessage,
  maskObject,
  maskText,
  providerLabel,
  requestStudioLogin,
  websiteLink,
  type OAuthProvider,
} from "../../../shared/auth";
import { useDesktopEnvironmentSettings } from "../../../shared/environment";
import { notify, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import { clearAuthSession, setAuthSession, useAuthSession, type AuthSession } from "../../../shared/stores/authSession";
import { compactErrorToast } from "./compactToast";
import { useSocialSignIn } from "./useSocialSignIn";

export const NO_ACCOUNT_ID_MESSAGE = "Login succeeded but no account id was returned.";

function logCredentialsFailure(shown: string, error: unknown, request: Record<string, unknown>): void {
  const maskedRequest = maskObject(request);
  if (error instanceof StudioLoginError) {
    console.error("[desktop-account] studio credentials login failed", {
      message: shown,
      error: maskText(error.message),
      status: error.status,
      code: error.code,
      responseBody: typeof error.responseBody === "string" ? maskText(error.responseBody) : maskObject(error.responseBody),
      request: maskedRequest,
    });
  } else if (error instanceof Error) {
    console.error("[desktop-account] studio credentials login failed", {
      message: shown,
      error: maskText(error.message),
      stack: error.stack ? maskText(error.stack) : null,
      request: maskedRequest,
    });
  } else {
    console.error("[desktop-account] studio credentials login failed", {
      message: shown,
      failure: typeof error === "string" ? maskText(error) : error,
      request: maskedRequest,
    });
  }
}

const openExternal = (url: string) => {
  if (isInShell()) void openUrl(url).catch((error) => console.error(error));
  else window.open(url, "_blank", "noopener");
};

function GoogleLogo() {
  return (
    <svg viewBox="0 0 24 24" className="h-5 w-5" aria-hidden="true">
      <path fill="#EA4335" d="M12 10.2v3.9h5.4c-.2 1.3-1.6 3.8-5.4 3.8-3.3 0-5.9-2.7-5.9-6s2.6-6 5.9-6c1.9 0 3.1.8 3.8 1.5l2.6-2.5C16.8 3.4 14.6 2.4 12 2.4 6.7 2.4 2.4 6.7 2.4 12s4.3 9.6 9.6 9.6c5.5 0 9.2-3.9 9.2-9.4 0-.6-.1-1.1-.2-1.6H12z" />
    </svg>
  );
}

function GitHubLogo() {
  return (
    <svg viewBox="0 0 24 24" className="h-5 w-5 fill-current" aria-hidden="true">
      <path d="M12 .5a11.5 11.5 0 0 0-3.6 22.4c.6.1.8-.3.8-.6v-2c-3.2.7-3.9-1.5-3.9-1.5-.5-1.3-1.3-1.7-1.3-1.7-1-.7.1-.7.1-.7 1.2.1 1.8 1.2 1.8 1.2 1 1.8 2.8 1.3 3.5 1 .1-.8.4-1.3.8-1.6-2.6-.3-5.3-1.3-5.3-5.7 0-1.3.5-2.3 1.2-3.1-.1-.3-.5-1.5.1-3.1 0 0 1-.3 3.2 1.2a11 11 0 0 1 5.8 0c2.2-1.5 3.2-1.2 3.2-1.2.6 1.6.2 2.8.1 3.1.8.8 1.2 1.9 1.2 3.1 0 4.4-2.7 5.4-5.3 5.7.4.4.8 1.1.8 2.2v3.3c0 .3.2.7.8.6A11.5 11.5 0 0 0 12 .5z" />
    </svg>
  );
}

const cardBackground = "bg-gradient-to-br from-slate-900 via-slate-800 to-slate-900";
const inputClasses =
  "w-full rounded-lg border border-slate-600 bg-slate-900/70 px-3 py-2.5 text-sm text-white placeholder-slate-500 focus:border-amber-500 focus:outline-none focus:ring-1 focus:ring-amber-500";

function SignInCard({
  email,
  setEmail,
  password,
  setPassword,
  submitting,
  pending,
  onSubmit,
  onSocial,
  websiteUrl,
}: {
  email: string;
  setEmail: (v: string) => void;
  password: string;
  setPassword: (v: string) => void;
  submitting: boolean;
  pending: OAuthProvider | null;
  onSubmit: () => void;
  onSocial: (provider: OAuthProvider) => void;
  websiteUrl: string;
}) {
  const [showPassword, setShowPassword] = useState(false);
  const busy = submitting || pending !== null;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onSubmit();
  };
  const socialButton = (provider: OAuthProvider, label: string, logo: ReactNode) => (
    <button
      type="button"
      disabled={busy}
      onClick={() => onSocial(provider)}
      className="flex w-full items-center justify-center gap-3 rounded-lg border border-slate-600 bg-slate-800 px-4 py-2.5 text-sm font-semibold text-white transition-colors hover:border-amber-500/70 hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-50"
    >
      {logo}
      {pending === provider ? "Redirecting..." : label}
    </button>
  );
  return (
    <div className={`mx-auto w-full max-w-md rounded-2xl border border-slate-700 ${cardBackground} p-8 shadow-2xl`} data-testid="sign-in-card">
      <h1 className="text-2xl font-bold text-white">Welcome back</h1>
      <p className="mt-1 text-sm text-slate-400">Sign in with email or continue with Google or GitHub.</p>
      <form onSubmit={submit} className="mt-6 flex flex-col gap-4" noValidate>
        <label className="flex flex-col gap-1.5 text-sm font-medium text-slate-200">
          Email
          <input
            type="email"
            name="email"
            autoComplete="email"
            placeholder="Email"
            className={inputClasses}
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label className="flex flex-col gap-1.5 text-sm font-medium text-slate-200">
          Password
          <span className="relative">
            <input
              type={showPassword ? "text" : "password"}
              name="password"
              autoComplete="current-password"
              placeholder="********"
              className={`${inputClasses} studio-password-input pr-10`}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
            <button
              type="button"
              aria-label={showPassword ? "Hide password" : "Show password"}
              title={showPassword ? "Hide password" : "Show password"}
              onClick={() => setShowPassword((v) => !v)}
              className="absolute inset-y-0 right-0 flex items-center px-3 text-slate-400 hover:text-amber-300"
            >
              {showPassword ? <EyeOff className="h-4 w-4" /> : <Eye className="h-4 w-4" />}
            </button>
          </span>
        </label>
        <button
          type="submit"
          disabled={busy}
          className="w-full rounded-lg bg-amber-500 px-4 py-2.5 text-sm font-semibold text-slate-900 transition-colors hover:bg-amber-400 disabled:cursor-not-allowed disabled:opacity-50"
        >
          {submitting ? "Signing in..." : "Sign in"}
        </button>
      </form>
      <div className="my-5 flex items-center gap-3 text-xs uppercase text-slate-500">
        <span className="h-px flex-1 bg-slate-700" />
        or
        <span className="h-px flex-1 bg-slate-700" />
      </div>
      <div className="flex flex-col gap-3">
        {socialButton("google", "Continue with Google", <GoogleLogo />)}
        {socialButton("github", "Continue with GitHub", <GitHubLogo />)}
      </div>
      <div className="mt-6 flex items-center justify-between text-sm">
        <button type="button" className="text-slate-400 hover:text-amber-300" onClick={() => openExternal(websiteLink(websiteUrl, "/forgot-password?from=desktop"))}>
          Forgot password?
        </button>
        <button type="button" className="text-slate-400 hover:text-amber-300" onClick={() => openExternal(websiteLink(websiteUrl, "/signup"))}>
          Create an account
        </button>
      </div>
    </div>
  );
}

function Tile({ caption, value }: { caption: string; value: string | null }) {
  return (
    <div className="min-w-0 rounded-xl border border-slate-700 bg-slate-900/60 p-4">
      <p className="text-2xs font-semibold uppercase tracking-wide text-slate-500">{caption}</p>
      <p className="mt-1 truncate text-sm text-white" title={value ?? undefined}>
        {value && value.length > 0 ? value : "Not available"}
      </p>
    </div>
  );
}

function AccountCard({ session, onSignOut, websiteUrl, studioWebUrl }: { session: AuthSession; onSignOut: () => void; websiteUrl: string; studioWebUrl: string }) {
  const button = "inline-flex items-center gap-2 rounded-lg border border-slate-600 px-3 py-2 text-sm font-semibold text-slate-200 transition-colors hover:border-amber-500/70 hover:bg-slate-700";
  return (
    <div className={`mx-auto w-full max-w-4xl rounded-2xl border border-slate-700 ${cardBackground} p-8 shadow-2xl`} data-testid="account-card">
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold text-white">Account</h1>
          <p className="mt-1 text-sm text-slate-400">Signed in through the Halvex website account system.</p>
        </div>
        <div className="flex flex-wrap gap-2">
          <button type="button" className={button} onClick={() => openExternal(websiteLink(websiteUrl, "/login"))}>
            Open Website
          </button>
          <button type="button" className={button} onClick={() => openExternal(studioWebUrl)}>
            Open Studio
          </button>
          <button type="button" className={button} onClick={onSignOut}>
            <LogOut className="h-4 w-4" aria-hidden="true" />
            Sign Out
          </button>
        </div>
      </div>
      <div className="mt-6 grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3">
        <Tile caption="Provider" value={providerLabel(session.provider)} />
        <Tile caption="Account ID" value={session.accountId} />
        <Tile caption="Email" value={session.email} />
        <Tile caption="Role" value={session.accountRole} />
        <Tile caption="Profile Name" value={session.profileName} />
        <Tile caption="Handle" value={session.profileHandle} />
      </div>
    </div>
  );
}

function PlaceholderCard() {
  return (
    <div className={`mx-auto w-full max-w-md rounded-2xl border border-slate-700 ${cardBackground} p-8`}>
      <div className="h-6 w-1/2 animate-pulse rounded bg-slate-700" />
      <div className="mt-4 h-4 w-3/4 animate-pulse rounded bg-slate-700" />
    </div>
  );
}

export default function DesktopAccountPage() {
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  const { data: session } = useAuthSession();
  const { data: settings } = useDesktopEnvironmentSettings();
  const addresses = accountAddresses(settings);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [emailSeeded, setEmailSeeded] = useState(false);

  useEffect(() => {
    if (emailSeeded || !session) return;
    setEmailSeeded(true);
    if (session.email) setEmail(session.email);
  }, [session, emailSeeded]);

  const social = useSocialSignIn({
    accountApiUrl: addresses.accountApiUrl,
    onSignedIn: (signedInEmail) => {
      setEmail(signedInEmail);
      setPassword("");
    },
  });

  const signIn = async () => {
    const trimmed = email.trim();
    if (!trimmed || !password) {
      notify("error", "Enter both email and password.", toastErrorDefaults);
      return;
    }
    const request = { email: trimmed, password, provider: 0 };
    setSubmitting(true);
    try {
      const result = await requestStudioLogin(request, addresses.studioWebUrl);
      const account = result.account;
      if (!account || !account.id) throw new StudioLoginError(NO_ACCOUNT_ID_MESSAGE);
      setAuthSession({
        isAuthenticated: true,
        accountId: account.id,
        email: account.email ?? trimmed,
        provider: "credentials",
        profileHandle: account.profile?.handle ?? null,
        profileName: account.profile?.name ?? null,
        accountRole: account.role ?? null,
        subscriptionTier: null,
        tokenBalance: null,
      });
      setPassword("");
      notify("success", "Signed in successfully.", toastSuccessDefaults);
    } catch (error) {
      const message = credentialsLoginMessage(error);
      logCredentialsFailure(message, error, request);
      notify("error", message, compactErrorToast());
    } finally {
      setSubmitting(false);
    }
  };

  const signOut = () => {
    clearAuthSession();
    setPassword("");
    notify("info", "Signed out from the local desktop session.", toastInfoDefaults);
  };

  const signedIn = Boolean(session?.isAuthenticated && session.accountId);
  return (
    <div className="flex min-h-full items-start justify-center p-8">
      {!mounted ? (
        <PlaceholderCard />
      ) : signedIn ? (
        <AccountCard session={session!} onSignOut={signOut} websiteUrl={addresses.websiteUrl} studioWebUrl={addresses.studioWebUrl} />
      ) : (
        <SignInCard
          email={email}
          setEmail={setEmail}
          password={password}
          setPassword={setPassword}
          submitting={submitting}
          pending={social.pending}
          onSubmit={() => void signIn()}
          onSocial={(provider) => void social.start(provider)}
          websiteUrl={addresses.websiteUrl}
        />
      )}
    </div>
  );
}
