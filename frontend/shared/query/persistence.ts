import { createSyncStoragePersister } from "@tanstack/query-sync-storage-persister";
import type { PersistedClient, Persister, PersistQueryClientOptions } from "@tanstack/react-query-persist-client";
import type { Query, QueryClient } from "@tanstack/react-query";
import { NEVER_PERSISTED_KEYS, PERSISTED_KEYS } from "./keys";

export const CACHE_SNAPSHOT_STORAGE_KEY = "halvex-studio.query-cache";
export const SNAPSHOT_MAX_AGE_MS = 24 * 60 * 60 * 1000;
export const SNAPSHOT_THROTTLE_MS = 1000;
export const SNAPSHOT_VERSION = "";

/** Same length and the same elements one by one (strict equality); anything else is unequal. */
export function AreKeysEqual(a: unknown, b: unknown): boolean {
  try {
    if (!Array.isArray(a) || !Array.isArray(b)) return false;
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) {
      if (a[i] !== b[i]) return false;
    }
    return true;
  } catch {
    return false;
  }
}

export function isPersistedKey(key: unknown): boolean {
  return PERSISTED_KEYS.some((persisted) => AreKeysEqual(key, persisted));
}

export function isNeverPersistedKey(key: unknown): boolean {
  return NEVER_PERSISTED_KEYS.some((never) => AreKeysEqual(key, never));
}

function browserStorage(): Storage | undefined {
  try {
    return typeof window !== "undefined" ? window.localStorage : undefined;
  } catch {
    return undefined;
  }
}

// Pending entries carry their in-flight promise, which serialises to an empty object and would
// break the next restore; and entries that must never be stored are kept out both ways, so an
// older snapshot holding the access-point password cannot bring it back into memory.
function cleanClient(client: PersistedClient): PersistedClient {
  const queries = (client.clientState?.queries ?? [])
    .filter((query) => !isNeverPersistedKey(query.queryKey))
    .map(({ promise: _promise, ...rest }) => rest);
  return { ...client, clientState: { ...client.clientState, queries } };
}

export function createLocalStoragePersistor(storage: Storage | undefined = browserStorage()): Persister {
  const inner = createSyncStoragePersister({
    storage,
    key: CACHE_SNAPSHOT_STORAGE_KEY,
    throttleTime: SNAPSHOT_THROTTLE_MS,
  });
  return {
    persistClient: (client) => inner.persistClient(cleanClient(client)),
    restoreClient: async () => {
      const client = await inner.restoreClient();
      if (!client || typeof client !== "object" || !client.timestamp) return client;
      return cleanClient(client);
    },
    removeClient: () => inner.removeClient(),
  };
}

export const localStoragePersistor: Persister = createLocalStoragePersistor();

export function shouldPersistQuery(query: Query): boolean {
  return isPersistedKey(query.queryKey);
}

export function createPersistOptions(persister: Persister): Omit<PersistQueryClientOptions, "queryClient"> {
  return {
    persister,
    maxAge: SNAPSHOT_MAX_AGE_MS,
    buster: SNAPSHOT_VERSION,
    dehydrateOptions: {
      shouldDehydrateQuery: shouldPersistQuery,
      shouldDehydrateMutation: (mutation) => mutation.state.isPaused,
    },
  };
}

export const persistOptions = createPersistOptions(localStoragePersistor);

/**
 * Root mount: removes never-persisted keys from the stored snapshot (written back only when
 * something was removed) and drops their cache entries.
 */
export function scrubNeverPersistedKeys(client: QueryClient, storage: Storage | undefined = browserStorage()): void {
  try {
    const text = storage?.getItem(CACHE_SNAPSHOT_STORAGE_KEY);
    if (text) {
      const snapshot = JSON.parse(text) as PersistedClient;
      const queries = snapshot?.clientState?.queries;
      if (Array.isArray(queries)) {
        const kept = queries.filter((query) => !isNeverPersistedKey(query?.queryKey));
        if (kept.length !== queries.length) {
          snapshot.clientState.queries = kept;
          storage!.setItem(CACHE_SNAPSHOT_STORAGE_KEY, JSON.stringify(snapshot));
        }
      }
    }
  } catch {
    // a broken snapshot is the restore's business
  }
  for (const key of NEVER_PERSISTED_KEYS) {
    client.removeQueries({ queryKey: key, exact: true });
  }
}
