import { useMutation, useQuery } from "@tanstack/react-query";
import { isInShell } from "../bridge";
import { invokeCommand, type SetupStatus } from "../commands";
import { formatSetupInvokeError } from "../errors";
import { queryClient } from "../query/queryClient";
import { DESKTOP_EXTRAS_KEY, LEROBOT_HALVEX_DIR_KEY } from "../query/keys";

export { DESKTOP_EXTRAS_KEY };

export type { SetupStatus };

const INSTALLED_PLACEHOLDER = (): SetupStatus => ({ installed: true, missing: [] });

export async function fetchDesktopExtrasStatus(): Promise<SetupStatus> {
  if (!isInShell()) return INSTALLED_PLACEHOLDER();
  const status = await invokeCommand("setup_desktop_extras_check");
  queryClient.setQueryData(DESKTOP_EXTRAS_KEY, status);
  return status;
}

export function useDesktopExtrasStatus() {
  return useQuery({
    queryKey: DESKTOP_EXTRAS_KEY,
    queryFn: fetchDesktopExtrasStatus,
    staleTime: 0,
    refetchOnMount: "always",
    refetchOnWindowFocus: "always",
    gcTime: Infinity,
  });
}

export function useGetLerobotHalvexDir() {
  return useQuery({
    queryKey: LEROBOT_HALVEX_DIR_KEY,
    queryFn: async () => (isInShell() ? invokeCommand("get_lerobot_halvex_dir") : null),
    staleTime: 60_000,
  });
}

/** Installs the base runtime when missing, then the AI modules, and verifies the result. */
export async function installDesktopExtras(): Promise<SetupStatus> {
  if (!isInShell()) return INSTALLED_PLACEHOLDER();
  try {
    const base = await invokeCommand("setup_check");
    if (!base?.installed) await invokeCommand("setup_run", { force: false });
    await invokeCommand("setup_desktop_extras_run");
    const status = await invokeCommand("setup_desktop_extras_check");
    queryClient.setQueryData(DESKTOP_EXTRAS_KEY, status);
    if (!status?.installed) {
      throw new Error(`AI runtime verification failed. Missing: ${(status?.missing ?? []).join(", ")}`);
    }
    return status;
  } catch (error) {
    throw new Error(formatSetupInvokeError(error));
  }
}

export function useInstallDesktopExtras() {
  return useMutation({ mutationFn: installDesktopExtras });
}
