import { QueryClient } from "@tanstack/react-query";
import {
  APP_MODE_KEY,
  AUTH_SESSION_KEY,
  DESKTOP_EXTRAS_KEY,
  SAVED_WIFI_SSIDS_KEY,
  SELECTED_OWNED_ROBOT_KEY,
  SELECTED_ROBOT_KEY,
  type QueryKeyValue,
} from "./keys";

export const QUERY_RETENTION_MS = 600_000;

/**
 * Keys kept for good. Their lifetime is a cache default rather than a hook option: an entry
 * restored from the snapshot has no view yet, and with the ten-minute default it would be
 * dropped (and left out of the next snapshot) unless a page happened to show it.
 */
export const RETAINED_FOREVER_KEYS: readonly QueryKeyValue[] = [
  APP_MODE_KEY,
  SELECTED_ROBOT_KEY,
  AUTH_SESSION_KEY,
  DESKTOP_EXTRAS_KEY,
  SELECTED_OWNED_ROBOT_KEY,
];

export function createQueryClient(): QueryClient {
  const client = new QueryClient({
    defaultOptions: {
      queries: {
        gcTime: QUERY_RETENTION_MS,
        staleTime: 0,
        retry: 3,
        refetchOnWindowFocus: true,
        refetchIntervalInBackground: false,
        // Every command is local to the application: a web view that reports no network
        // connection (a robot without Wi-Fi) must not hold the queries back.
        networkMode: "always",
      },
      mutations: {
        networkMode: "always",
      },
    },
  });
  for (const key of RETAINED_FOREVER_KEYS) client.setQueryDefaults(key, { gcTime: Infinity });
  // Saved network names have no view that keeps them alive; they are kept for good.
  client.setQueryDefaults(SAVED_WIFI_SSIDS_KEY, { gcTime: Infinity, staleTime: Infinity });
  return client;
}

/** The page's one cache client. */
export const queryClient = createQueryClient();
