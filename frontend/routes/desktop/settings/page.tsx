import type { ReactNode } from "react";
import { LinkButton } from "../../../shared/components/LinkButton";
import { useDesktopEnvironmentSettings } from "../../../shared/environment";
import { useDesktopAppUpdateStatus, useLerobotUpdateStatus } from "../../../shared/updates";
import { settingsUpdateLine } from "./updateLine";

const buttonClass =
  "rounded-lg border border-slate-500 px-4 py-2 text-sm font-semibold text-slate-100 transition-colors hover:bg-slate-700";

function SettingsCard({ caption, line, children }: { caption: string; line: string; children: ReactNode }) {
  return (
    <section className="rounded-xl border border-slate-700 bg-slate-800/70 p-6">
      <h2 className="text-xs font-semibold uppercase tracking-wider text-slate-400">{caption}</h2>
      <p className="mt-2 text-slate-300">{line}</p>
      <div className="mt-4 flex flex-wrap items-center gap-4">{children}</div>
    </section>
  );
}

export default function DesktopSettingsPage() {
  const { data: app } = useDesktopAppUpdateStatus();
  const { data: runtime } = useLerobotUpdateStatus();
  const { data: environment } = useDesktopEnvironmentSettings();

  return (
    <div className="flex flex-col gap-6 p-8">
      <section className="rounded-xl border border-slate-700 bg-slate-800/70 p-6">
        <h1 className="text-2xl font-bold text-white">Settings</h1>
        <p className="mt-1 text-slate-400">
          Access diagnostics, update tools, and runtime environment controls for Halvex Studio.
        </p>
      </section>

      <SettingsCard
        caption="Developer Settings"
        line="Switch desktop cloud endpoints between production, staging, and developer mode without rebuilding."
      >
        <LinkButton href="/desktop/settings/developer" className={buttonClass}>
          Open Developer Settings
        </LinkButton>
        <span className="text-sm text-slate-400" data-testid="active-environment">
          Active environment: {environment?.displayName ?? "Loading..."}
        </span>
      </SettingsCard>

      <SettingsCard caption="Logs" line="View recent telemetry and diagnostics from the desktop app.">
        <LinkButton href="/desktop/settings/logs" className={buttonClass}>
          Open Logs
        </LinkButton>
      </SettingsCard>

      <SettingsCard
        caption="Desktop Updates"
        line="Review desktop app updates and repair or refresh the lerobot-halvex runtime."
      >
        <LinkButton
          href="/desktop/setup"
          className="rounded-lg border border-amber-400/70 px-4 py-2 text-sm font-semibold text-amber-200 transition-colors hover:bg-amber-500/10"
        >
          Open Desktop Updates
        </LinkButton>
        <span className="text-sm text-slate-400" data-testid="update-line">
          {settingsUpdateLine(app, runtime)}
        </span>
      </SettingsCard>
    </div>
  );
}
