import type { ReactNode } from "react";
import { AlertTriangle } from "lucide-react";
import { isInShell } from "../../../shared/bridge";
import { LinkButton } from "../../../shared/components/LinkButton";
import { Spinner } from "../../../shared/components/Spinner";
import { useDesktopExtrasStatus } from "../../../shared/stores/desktopExtras";

/** Shows the library once the AI runtime is installed; until then, where to install it. */
export function ModelsRuntimeGate({ children }: { children: ReactNode }) {
  const { data, isLoading } = useDesktopExtrasStatus();
  if (!isInShell() || data?.installed) return <>{children}</>;
  return (
    <section className="flex flex-col gap-3 rounded-xl border border-slate-700 bg-slate-800/60 p-5">
      <h2 className="text-lg font-semibold text-white">AI Runtime</h2>
      {isLoading ? (
        <div className="flex items-center gap-3 text-sm text-slate-400">
          <Spinner width="w-4" height="h-4" />
          <span>Checking the AI runtime...</span>
        </div>
      ) : (
        <div className="flex items-center justify-between gap-3 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3 text-sm text-amber-200">
          <span className="inline-flex items-center gap-2">
            <AlertTriangle className="h-4 w-4" aria-hidden="true" />
            The AI runtime is not installed yet.
          </span>
          <LinkButton
            href="/desktop/setup"
            className="rounded-lg bg-amber-500 px-3 py-1.5 text-sm font-semibold text-slate-900 transition-colors hover:bg-amber-400"
          >
            Open Setup
          </LinkButton>
        </div>
      )}
    </section>
  );
}
