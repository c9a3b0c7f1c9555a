// Small pieces the remote-control panels share.
import type { ReactNode } from "react";
import { AlertTriangle } from "lucide-react";
import { Spinner } from "../components/Spinner";

/** A button with a tooltip above it that shows only while the button is disabled. */
export function ButtonWithTooltip({ tooltip, children }: { tooltip: string | null; children: ReactNode }) {
  return (
    <div className="group relative inline-flex">
      {children}
      {tooltip && (
        <span
          role="tooltip"
          className="pointer-events-none absolute bottom-full right-0 z-20 mb-2 hidden w-72 rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-xs text-slate-200 shadow-lg group-hover:block"
        >
          {tooltip}
        </span>
      )}
    </div>
  );
}

export function StartingBox({ title, detail, seconds, color = "yellow", slowHint = true }: { title: string; detail: string; seconds: number; color?: "yellow" | "purple"; slowHint?: boolean }) {
  return (
    <div className="flex items-start gap-3 rounded-lg border border-yellow-500/40 bg-yellow-500/10 p-4" data-testid="starting-box">
      <Spinner color={color} />
      <div className="text-sm">
        <p className="font-semibold text-yellow-100">{title}{seconds}s</p>
        <p className="text-slate-300">{detail}</p>
        {slowHint && seconds >= 60 && <p className="mt-1 text-amber-300">Startup is taking longer than expected. Check the logs below, or cancel and retry.</p>}
      </div>
    </div>
  );
}

export function FailureBox({ text }: { text: string }) {
  return (
    <div className="flex items-start gap-3 rounded-lg border border-red-500/50 bg-red-500/15 p-4 text-sm text-red-200" data-testid="run-failure">
      <AlertTriangle className="h-5 w-5 shrink-0" />
      <p>{text}</p>
    </div>
  );
}
