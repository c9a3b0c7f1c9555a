import { useEffect, type ReactNode } from "react";
import { PersistQueryClientProvider } from "@tanstack/react-query-persist-client";
import { primeDesktopEnvironmentSettings } from "../shared/environment";
import { VirtualKeyboardProvider } from "../shared/keyboard/VirtualKeyboardProvider";
import { MainLayout } from "../shared/layouts";
import { setupProcessShutdownListeners } from "../shared/processShutdown";
import { followRunsInCore } from "../shared/remoteControl/runsInCore";
import { persistOptions, scrubNeverPersistedKeys } from "../shared/query/persistence";
import { queryClient } from "../shared/query/queryClient";
import { RobotStatusProvider } from "../shared/RobotStatusProvider";
import { RouteView } from "./RouteView";

export function RootProviders({ children }: { children: ReactNode }) {
  return (
    <PersistQueryClientProvider client={queryClient} persistOptions={persistOptions}>
      <RobotStatusProvider>
        <VirtualKeyboardProvider>{children}</VirtualKeyboardProvider>
      </RobotStatusProvider>
    </PersistQueryClientProvider>
  );
}

/** Once per page load, after the providers below have mounted. */
function useRootMountDuties() {
  useEffect(() => {
    scrubNeverPersistedKeys(queryClient);
    primeDesktopEnvironmentSettings().catch((error) => console.error("Failed to load desktop environment settings:", error));
    void setupProcessShutdownListeners();
    void followRunsInCore();
  }, []);
}

export function RootLayout() {
  useRootMountDuties();
  return (
    <RootProviders>
      <MainLayout>
        <RouteView />
      </MainLayout>
    </RootProviders>
  );
}
