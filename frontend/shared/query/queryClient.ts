import { QueryClient } from "@tanstack/react-query";
import { SAVED_WIFI_SSIDS_KEY } from "./keys";

export const QUERY_RETENTION_MS = 600_000;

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
  // Saved network names have no view that keeps them alive; they are kept for good.
  client.setQueryDefaults(SAVED_WIFI_SSIDS_KEY, { gcTime: Infinity, staleTime: Infinity });
  return client;
}

/** The page's one cache client. */
export const queryClient = createQueryClient();
