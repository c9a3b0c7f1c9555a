// The e-mail sign-in through the core's login relay (or, outside the shell, the studio's
// relay endpoint directly), the reading of the studio's reply and the user texts of failures.
import { isInShell } from "../bridge";
import { invokeCommand } from "../commands";

export interface StudioLoginRequest {
  email: string;
  password: string;
  provider: number;
}

export interface StudioAccount {
  id: string | null;
  email: string | null;
  role: string | null;
  profile: { name: string | null; handle: string | null } | null;
}

export interface StudioLoginResult {
  account: StudioAccount | null;
}

export class StudioLoginError extends Error {
  readonly status: number | null;
  readonly code: string | null;
  readonly responseBody: unknown;
  constructor(message: string, options: { status?: number | null; code?: string | null; responseBody?: unknown } = {}) {
    super(message);
    this.name = "StudioLoginError";
    this.status = options.status ?? null;
    this.code = options.code ?? null;
    this.responseBody = options.responseBody;
  }
}

const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);
const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

export function readStudioReply(body: unknown): { account: StudioAccount | null; error: { message: string | null; code: string | null } | null } {
  const root = isPlainObject(body) ? body : {};
  const account = isPlainObject(root.account) ? root.account : null;
  const profile = account && isPlainObject(account.profile) ? account.profile : null;
  const error = isPlainObject(root.error) ? root.error : null;
  return {
    account: account
      ? {
          id: text(account.id),
          email: text(account.email),
          role: text(account.role),
          profile: profile ? { name: text(profile.name), handle: text(profile.handle) } : null,
        }
      : null,
    error: error ? { message: text(error.message), code: text(error.code) } : null,
  };
}

export function interpretStudioReply(status: number, body: unknown): StudioLoginResult {
  const reply = readStudioReply(body);
  const message = reply.error?.message ?? null;
  if (status >= 400 || (message !== null && message.length > 0)) {
    throw new StudioLoginError(message ?? `Studio login failed with status ${status}.`, {
      status,
      code: reply.error?.code ?? null,
      responseBody: body,
    });
  }
  return { account: reply.account };
}

export async function requestStudioLogin(request: StudioLoginRequest, studioWebUrl: string): Promise<StudioLoginResult> {
  if (isInShell()) {
    const result: { status?: unknown; body?: unknown } | null = await invokeCommand("desktop_login_via_studio", { request });
    if (!result || typeof result.status !== "number")
      throw new StudioLoginError("Desktop login returned an invalid response.", { status: null, responseBody: result });
    return interpretStudioReply(result.status, result.body);
  }
  let response: Response;
  try {
    response = await fetch(`${studioWebUrl.replace(/\/+$/, "")}/api/relay-auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify(request),
    });
  } catch (failure) {
    throw new StudioLoginError(failure instanceof Error ? failure.message : "Unable to reach the Studio login service.", {
      responseBody: failure,
    });
  }
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    throw new StudioLoginError(`Studio login returned an invalid response (${response.status}).`, { status: response.status });
  }
  return interpretStudioReply(response.status, body);
}

export const MAX_MESSAGE_CHARS = 160;

/** White space runs become one blank; long texts end in "...". */
export function shortenMessage(message: string): string {
  const flat = message.replace(/\s+/g, " ").trim();
  if (flat.length <= MAX_MESSAGE_CHARS) return flat;
  return `${flat.slice(0, MAX_MESSAGE_CHARS - 1).trimEnd()}...`;
}

const CODE_MESSAGES: Record<string, string> = {
  invalid_credentials: "Invalid email or password.",
  account_not_found: "No Studio account exists for that email. Create one on the Studio website first.",
  email_not_confirmed: "Email not confirmed. Studio sent a fresh confirmation link.",
  email_login_not_set_up: 'Email login is not set up for this account yet. Use "Forgot password?" on the Studio website first.',
  relay_unreachable: "Studio login is unavailable right now. Please try again in a moment.",
  proxy_failed: "Studio login is unavailable right now. Please try again in a moment.",
};

export const LOGIN_FAILED_MESSAGE = "Login failed. Please try again.";

export function credentialsLoginMessage(error: unknown): string {
  if (error instanceof StudioLoginError) {
    if (error.status === 404)
      return "Studio sign-in endpoint was not found. Check the configured Studio website URL and try again.";
    if (error.status === 401)
      return "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again.";
    const byCode = error.code ? CODE_MESSAGES[error.code.toLowerCase()] : undefined;
    if (byCode) return byCode;
    if (error.message.length > 0) return shortenMessage(error.message);
  }
  if (error instanceof Error) return shortenMessage(error.message);
  return LOGIN_FAILED_MESSAGE;
}
