// The setup page's derived values: the runtime button's label and the sentences, separate
// from the markup so each rule can be checked on its own. The shown percent is shared with the
// kiosk page (shared/updates/setupPercent.ts).

export type RuntimeAction = "repair" | "update";

export function runtimeAction(installed: boolean, updateDue: boolean): RuntimeAction {
  return installed && updateDue ? "update" : "repair";
}

export function runtimeButtonLabel(options: {
  running: boolean;
  installed: boolean;
  updateDue: boolean;
  percent: number;
  latestLabel: string;
}): string {
  const { running, installed, updateDue, percent, latestLabel } = options;
  if (running) {
    if (!installed) return `Installing runtime… ~${percent}%`;
    return updateDue ? `Updating runtime… ~${percent}%` : `Repairing runtime… ~${percent}%`;
  }
  if (!installed) return "Install runtime";
  if (!updateDue) return "Repair runtime";
  return latestLabel === "unknown" ? "Update runtime" : `Update runtime to ${latestLabel}`;
}

export function appButtonLabel(
  installing: boolean,
  installPercent: number,
  appUpdate: boolean,
  targetLabel: string,
  checkFailed = false,
): string {
  if (installing) return `Installing app update… ${installPercent}%`;
  if (appUpdate) return `Update app to ${targetLabel}`;
  // A check that failed says nothing about whether the app is current.
  if (checkFailed) return "Update check unavailable";
  return "App is up to date";
}

export function appSentence(loading: boolean, appError: string | null, appUpdate: boolean, targetLabel: string): string {
  if (loading) return "Checking for a desktop app update...";
  if (appError) return "The desktop update check could not be completed.";
  if (appUpdate) return `Version ${targetLabel} is ready to install.`;
  return "Your desktop app is up to date.";
}

export function runtimeSentence(installed: boolean, runtimeMessage: string, installedLabel: string, latestLabel: string): string {
  if (installed) return runtimeMessage;
  if (installedLabel === "unknown") {
    return latestLabel === "unknown"
      ? "No robot runtime is installed. Install the latest version."
      : `No robot runtime is installed. Install version ${latestLabel}.`;
  }
  return `Runtime files for version ${installedLabel} were downloaded, but setup is not complete. Finish setup to use them.`;
}

export type PillState = "loading" | "warning" | "setup" | "update" | "current";

export function pillState(flags: { loading: boolean; warning: boolean; notInstalled?: boolean; update: boolean }): PillState {
  if (flags.loading) return "loading";
  if (flags.warning) return "warning";
  if (flags.notInstalled) return "setup";
  if (flags.update) return "update";
  return "current";
}

/** A failed start as the page words it. */
export function startFailureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return "Setup failed.";
}

export function stampLine(text: string, when: Date = new Date()): string {
  return `[${when.toLocaleTimeString()}] ${text}`;
}
