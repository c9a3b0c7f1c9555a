import type { ReactNode } from "react";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "../../shared/query/queryClient";
import { BrowserRouterProvider } from "../../shared/router";

/** The page's cache and the window's router around a piece under test. */
export function PageHarness({ children }: { children: ReactNode }) {
  return (
    <BrowserRouterProvider>
      <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
    </BrowserRouterProvider>
  );
}

export function goTo(path: string) {
  window.history.replaceState(null, "", path);
}
