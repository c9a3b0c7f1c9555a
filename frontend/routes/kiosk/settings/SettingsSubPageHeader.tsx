import { ArrowLeft } from "lucide-react";
import { LinkButton } from "../../../shared/components/LinkButton";

/** The head of a kiosk settings sub-page: its title and the way back to the settings. Where the
 * two do not fit side by side (the robot's small screens), the button goes below the title. */
export function SettingsSubPageHeader({ title, description }: { title: string; description: string }) {
  return (
    <div className="flex flex-wrap items-start justify-between gap-4">
      <div>
        <p className="text-xs font-semibold uppercase tracking-wider text-slate-400">Kiosk Settings</p>
        <h1 className="text-3xl font-bold text-white">{title}</h1>
        <p className="text-slate-400">{description}</p>
      </div>
      <LinkButton
        href="/kiosk/settings"
        className="flex shrink-0 items-center gap-2 whitespace-nowrap rounded-lg border border-slate-600 px-5 py-3 text-slate-200"
      >
        <ArrowLeft className="h-5 w-5" /> Back to Settings
      </LinkButton>
    </div>
  );
}
