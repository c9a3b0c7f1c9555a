// How every page words the library runtime's release state.

export type LerobotUpdateState = "up_to_date" | "custom_build" | "update_available" | "unknown";

export interface LerobotUpdateStatus {
  state: LerobotUpdateState | string;
  upToDate?: boolean;
  message?: string | null;
  currentTag?: string | null;
  currentCommit?: string | null;
  latestTag?: string | null;
  latestCommit?: string | null;
}

const isBlank = (value: string | null | undefined): value is null | undefined | "" =>
  typeof value !== "string" || value.trim().length === 0;

export function formatLerobotRuntimeVersionLabel(tag: string | null | undefined, commit: string | null | undefined): string {
  if (!isBlank(tag)) {
    let label = tag.trim();
    if (label.startsWith("halvex/")) label = label.slice("halvex/".length);
    if (label.startsWith("kiosk/")) label = label.slice("kiosk/".length);
    return label;
  }
  if (!isBlank(commit)) return commit.slice(0, 10);
  return "unknown";
}

export function getLerobotRuntimeStatusMessage(
  status: LerobotUpdateStatus | null | undefined,
  isLoading = false,
): string {
  if (isLoading) return "Checking lerobot-halvex runtime release status...";
  if (!status) return "lerobot-halvex runtime release status is unavailable.";
  if (!isBlank(status.message)) return status.message.trim();
  switch (status.state) {
    case "update_available":
      return "A newer lerobot-halvex runtime release tag is available.";
    case "custom_build":
      return "This runtime is on an untagged local checkout.";
    case "unknown":
      return "lerobot-halvex runtime release metadata is unavailable.";
    default:
      return "Your lerobot-halvex runtime is on the latest released tag.";
  }
}

export function isLerobotRuntimeUpdateAvailable(status: LerobotUpdateStatus | null | undefined): boolean {
  return Boolean(status) && status!.state === "update_available";
}
