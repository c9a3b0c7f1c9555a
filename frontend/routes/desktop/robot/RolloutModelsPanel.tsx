import { useEffect, useRef, useState } from "react";
import { Box, Copy, RefreshCw } from "lucide-react";
import { AIRuntimeCard } from "../../../shared/components/AIRuntimeCard";
import { Spinner } from "../../../shared/components/Spinner";
import { notify, toastSuccessDefaults } from "../../../shared/notifications";
import { DownloadModelButton, useGetAiModelsInfinite, useSyncAiModelsFromCache } from "../../../shared/models";
import { HeldRunCard } from "../../../shared/remoteControl/HeldRunCard";
import { SelectedModelPanel } from "../../../shared/remoteControl/SelectedModelPanel";
import { commandNickname } from "../../../shared/remoteControl/runNames";
import { RemoteControlType, useGetRemoteRobotState } from "../../../shared/remoteRobotState";
import { useGetRemoteConfig } from "../../../shared/robots/queries";
import type { OwnedRobotWithRelations } from "../../../shared/robots/records";

export const ROLLOUT_MODELS_PAGE_SIZE = 20;

// A rollout that runs before a model is picked here (after a reload) keeps its Stop in view.
function RolloutHeldRun({ storedNickname }: { storedNickname: string | null | undefined }) {
  const { data: state } = useGetRemoteRobotState(commandNickname(storedNickname));
  if (state?.controlType !== RemoteControlType.ROLLOUT) return null;
  return <HeldRunCard storedNickname={storedNickname} inset={false} />;
}

/** `shown` is false while the panel is kept behind another tab. */
export function RolloutModelsPanel({ ownedRobot, shown = true }: { ownedRobot: OwnedRobotWithRelations; mode?: "rollout"; shown?: boolean }) {
  const { data: remoteConfig } = useGetRemoteConfig(ownedRobot.nickname ?? "");
  const models = useGetAiModelsInfinite(ROLLOUT_MODELS_PAGE_SIZE, true);
  const sync = useSyncAiModelsFromCache();
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const marker = useRef<HTMLDivElement | null>(null);
  const entries = models.data?.pages.flatMap((page) => page.data) ?? [];
  const selected = entries.find((m) => m.id === selectedId) ?? null;
  const { hasNextPage, isFetchingNextPage, fetchNextPage, refetch } = models;

  // Models downloaded or added while another tab was shown appear when this one shows again.
  const wasShown = useRef(shown);
  useEffect(() => {
    if (shown && !wasShown.current) void refetch();
    wasShown.current = shown;
  }, [shown, refetch]);

  useEffect(() => {
    const element = marker.current;
    if (!element || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (seen) => {
        if (seen.some((e) => e.isIntersecting) && hasNextPage && !isFetchingNextPage) void fetchNextPage();
      },
      { rootMargin: "200px" },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasNextPage, isFetchingNextPage, fetchNextPage]);

  const refresh = async () => {
    try {
      await sync.mutateAsync();
    } catch (error) {
      console.error("Failed to sync AI models:", error);
    }
    await models.refetch();
  };

  const copy = async (path: string) => {
    try {
      await navigator.clipboard.writeText(path);
      notify("success", "Copied to clipboard", toastSuccessDefaults);
    } catch (error) {
      console.error("Failed to copy the model path:", error);
    }
  };

  return (
    <div className="min-h-0 flex-1 overflow-y-auto p-6">
      <div className="mx-auto flex max-w-5xl flex-col gap-4">
        {!selected && <RolloutHeldRun storedNickname={ownedRobot.nickname} />}
        <AIRuntimeCard title="AI Runtime" installOnlyWhenMissing showOpenModules={false}>
          <div className="flex flex-col gap-4" data-testid="rollout-models-panel">
            <div className="flex flex-wrap items-start justify-between gap-3">
              <div>
                <h2 className="text-lg font-bold text-white">Rollout Models</h2>
                <p className="text-sm text-slate-400">Pick a local model to run on this robot.</p>
              </div>
              <div className="flex items-center gap-2">
                <DownloadModelButton onCompleteAction={() => void models.refetch()} />
                <button type="button" disabled={sync.isPending} onClick={() => void refresh()} className="flex items-center gap-2 rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-slate-200 disabled:opacity-50">
                  <RefreshCw className={`h-4 w-4 ${sync.isPending ? "animate-spin" : ""}`} /> {sync.isPending ? "Syncing..." : "Refresh"}
                </button>
              </div>
            </div>
            {models.isLoading ? (
              <p className="flex items-center gap-2 text-slate-400"><Spinner /> Loading AI models...</p>
            ) : entries.length === 0 ? (
              <p className="text-slate-400">No AI models found. Click refresh to sync from your cache directory.</p>
            ) : (
              <div className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3">
                {entries.map((model) => (
                  <div
                    key={model.id}
                    role="button"
                    tabIndex={0}
                    data-testid="rollout-model"
                    aria-pressed={model.id === selectedId}
                    onClick={() => setSelectedId(model.id)}
                    onKeyDown={(e) => e.key === "Enter" && setSelectedId(model.id)}
                    className={`flex cursor-pointer flex-col gap-1 rounded-lg border p-3 ${model.id === selectedId ? "border-amber-400 bg-amber-500/10" : "border-slate-600 bg-slate-900/40"}`}
                  >
                    <span className="flex items-center gap-2 font-semibold text-white"><Box className="h-4 w-4" /> {model.name}</span>
                    <span className="flex items-center gap-2 text-xs text-slate-400">
                      <span className="min-w-0 flex-1 truncate">Path: {model.model_path}</span>
                      <button
                        type="button"
                        onClick={(e) => {
                          e.stopPropagation();
                          void copy(model.model_path);
                        }}
                        className="flex items-center gap-1 rounded border border-slate-600 px-1.5 py-0.5 text-slate-200"
                      >
                        <Copy className="h-3 w-3" /> Copy
                      </button>
                    </span>
                  </div>
                ))}
              </div>
            )}
            <div ref={marker} />
            {isFetchingNextPage && <p className="text-sm text-slate-400">Loading more models...</p>}
            {selected && (
              <SelectedModelPanel
                model={selected}
                ownedRobot={ownedRobot}
                remoteConfig={remoteConfig}
                mode="rollout"
                onClearAction={() => setSelectedId(null)}
              />
            )}
          </div>
        </AIRuntimeCard>
      </div>
    </div>
  );
}
