import { useQuery } from "@tanstack/react-query";
import { queryClient } from "../query/queryClient";
import { AUTH_SESSION_KEY } from "../query/keys";

export { AUTH_SESSION_KEY };

/** The web studio sign-in as the pages show it. It never carries a token or a password. */
export interface AuthSession {
  isAuthenticated: boolean;
  accountId: string | null;
  email: string | null;
  provider: string | null;
  subscriptionTier: string | null;
  tokenBalance: number | null;
  profileHandle: string | null;
  profileName: string | null;
  accountRole: string | null;
  updatedAt: string | null;
}

const PROFILE_FIELDS = [
  "accountId",
  "email",
  "provider",
  "subscriptionTier",
  "tokenBalance",
  "profileHandle",
  "profileName",
  "accountRole",
] as const;

export function signedOutSession(): AuthSession {
  return {
    isAuthenticated: false,
    accountId: null,
    email: null,
    provider: null,
    subscriptionTier: null,
    tokenBalance: null,
    profileHandle: null,
    profileName: null,
    accountRole: null,
    updatedAt: null,
  };
}

function storedSession(): AuthSession {
  return queryClient.getQueryData<AuthSession>(AUTH_SESSION_KEY) ?? signedOutSession();
}

export function useAuthSession() {
  return useQuery<AuthSession>({
    queryKey: AUTH_SESSION_KEY,
    queryFn: storedSession,
    staleTime: Infinity,
    gcTime: Infinity,
  });
}

/**
 * Merges the given profile fields over the stored session. Only the record's own fields are
 * taken, so a sign-in reply passed in whole cannot leave a token in local storage.
 */
export function setAuthSession(partial: Partial<AuthSession>): AuthSession {
  const next: AuthSession = { ...storedSession() };
  for (const field of PROFILE_FIELDS) {
    if (partial[field] !== undefined) (next as unknown as Record<string, unknown>)[field] = partial[field];
  }
  next.isAuthenticated = partial.isAuthenticated ?? true;
  next.updatedAt = new Date().toISOString();
  queryClient.setQueryData(AUTH_SESSION_KEY, next);
  return next;
}

export function clearAuthSession(): AuthSession {
  const next = { ...signedOutSession(), updatedAt: new Date().toISOString() };
  queryClient.setQueryData(AUTH_SESSION_KEY, next);
  return next;
}
