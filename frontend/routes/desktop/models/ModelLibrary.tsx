import { useEffect, useRef, useState } from "react";
import { Bot, Box, Copy, FolderOpen, RefreshCw } from "lucide-react";
import { openPath } from "../../../shared/bridge";
import { LinkButton } from "../../../shared/components/LinkButton";
import { Spinner } from "../../../shared/components/Spinner";
import {
  DownloadModelButton,
  modelDisplayPath,
  useGetAiModelCachePath,
  useGetAiModelsInfinite,
  useSyncAiModelsFromCache,
  type AiModel,
} from "../../../shared/models";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "../../../shared/notifications";
import { useGetOwnedRobots, useGetRemoteConfig } from "../../../shared/robots/queries";
import type { OwnedRobotWithRelations } from "../../../shared/robots/records";
import { SelectedModelPanel } from "../../../shared/remoteControl/SelectedModelPanel";

export const MODELS_PAGE_SIZE = 18;

function ModelCard({
  model,
  cachePath,
  selected,
  onSelect,
}: {
  model: AiModel;
  cachePath: string | null;
  selected: boolean;
  onSelect: () => void;
}) {
  const copy = () => {
    void navigator.clipboard?.writeText(model.model_path).catch(() => {});
    notify("success", "Copied to clipboard", toastSuccessDefaults);
  };
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="model-card"
      onClick={onSelect}
      onKeyDown={(event) => {
        if (event.key === "Enter") onSelect();
      }}
      className={`flex cursor-pointer flex-col gap-3 rounded-xl border bg-slate-800/60 p-4 transition-colors hover:border-amber-400/60 ${
        selected ? "border-amber-400 ring-1 ring-amber-400" : "border-slate-700"
      }`}
    >
      <div className="flex items-center gap-3">
        <div className="rounded-lg bg-slate-700/70 p-2">
          <Box className="h-5 w-5 text-amber-300" aria-hidden="true" />
        </div>
        <h3 className="min-w-0 truncate font-semibold text-white">{model.name}</h3>
      </div>
      <div className="flex items-center gap-2 text-xs text-slate-400">
        <span className="shrink-0">Path:</span>
        <span className="min-w-0 flex-1 truncate font-mono text-slate-300" title={model.model_path}>
          {modelDisplayPath(model, cachePath)}
        </span>
        <button
          type="button"
          onClick={copy}
          className="inline-flex shrink-0 items-center gap-1 rounded-md border border-slate-600 px-2 py-1 text-slate-200 transition-colors hover:bg-slate-700"
        >
          <Copy className="h-3.5 w-3.5" aria-hidden="true" />
          Copy
        </button>
      </div>
    </div>
  );
}

function robotLabel(robot: OwnedRobotWithRelations): string {
  return robot.robot?.name ?? "Robot";
}

function RobotChooser({
  model,
  robot,
  onRobot,
  onClear,
}: {
  model: AiModel;
  robot: OwnedRobotWithRelations | null;
  onRobot: (robot: OwnedRobotWithRelations) => void;
  onClear: () => void;
}) {
  const { data: robots, isLoading } = useGetOwnedRobots();
  return (
    <section className="flex flex-col gap-4 rounded-xl border border-slate-700 bg-slate-800/60 p-5" data-testid="run-model">
      <div className="flex items-center justify-between gap-3">
        <div>
          <h2 className="text-lg font-semibold text-white">Run Model</h2>
          <p className="text-sm text-slate-400">Select a robot to run: {model.name}</p>
        </div>
        <button
          type="button"
          onClick={onClear}
          className="rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-slate-200 transition-colors hover:bg-slate-700"
        >
          Clear
        </button>
      </div>
      {isLoading ? (
        <p className="text-sm text-slate-400">Loading robots...</p>
      ) : !robots || robots.length === 0 ? (
        <div className="flex items-center justify-between gap-3 rounded-lg border border-dashed border-slate-600 p-4 text-sm text-slate-300">
          <span>No robots found. Add a LAN robot first.</span>
          <LinkButton
            href="/desktop/robot"
            className="rounded-lg bg-amber-500 px-3 py-1.5 text-sm font-semibold text-slate-900 transition-colors hover:bg-amber-400"
          >
            Discover Robots
          </LinkButton>
        </div>
      ) : (
        <div className="flex flex-wrap gap-3">
          {robots.map((owned) => (
            <button
              type="button"
              key={owned.id}
              onClick={() => onRobot(owned)}
              className={`inline-flex items-center gap-2 rounded-lg border px-3 py-2 text-sm text-slate-200 transition-colors hover:bg-slate-700 ${
                robot?.id === owned.id ? "border-amber-400 ring-1 ring-amber-400" : "border-slate-600"
              }`}
            >
              <Bot className="h-4 w-4 text-amber-300" aria-hidden="true" />
              <span>{robotLabel(owned)}</span>
              <span className="text-slate-400">@{owned.nickname}</span>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

function SelectedRun({ model, robot, onClear }: { model: AiModel; robot: OwnedRobotWithRelations; onClear: () => void }) {
  const { data: remoteConfig } = useGetRemoteConfig(robot.nickname);
  return <SelectedModelPanel model={model} ownedRobot={robot} remoteConfig={remoteConfig ?? null} onClearAction={onClear} />;
}

/** The library grid with its refresh, cache folder, download and run choices. */
export function ModelLibrary() {
  const { data: cachePath } = useGetAiModelCachePath();
  const models = useGetAiModelsInfinite(MODELS_PAGE_SIZE);
  const sync = useSyncAiModelsFromCache();
  const [model, setModel] = useState<AiModel | null>(null);
  const [robot, setRobot] = useState<OwnedRobotWithRelations | null>(null);
  const marker = useRef<HTMLDivElement | null>(null);
  const { hasNextPage, isFetchingNextPage, fetchNextPage } = models;

  useEffect(() => {
    const element = marker.current;
    if (!element || !hasNextPage || isFetchingNextPage || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) void fetchNextPage();
      },
      { rootMargin: "200px" },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasNextPage, isFetchingNextPage, fetchNextPage]);

  const rows = models.data?.pages.flatMap((page) => page.data) ?? [];

  const openCache = async () => {
    if (!cachePath) return;
    try {
      await openPath(cachePath);
    } catch (error) {
      console.error(error);
      notify("error", error instanceof Error ? error.message : typeof error === "string" && error ? error : "Failed to open cache directory.", toastErrorDefaults);
    }
  };

  const refresh = () => sync.mutate(undefined, { onSettled: () => void models.refetch() });

  return (
    <div className="flex flex-col gap-6">
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h2 className="text-xl font-semibold text-white">Your AI Models</h2>
          <div className="mt-1 flex items-center gap-2 text-sm text-slate-400">
            <span>Synced from your local cache directory.</span>
            <button
              type="button"
              onClick={openCache}
              className="inline-flex items-center gap-1 rounded-md border border-slate-600 px-2 py-0.5 text-xs text-slate-200 transition-colors hover:bg-slate-700"
            >
              <FolderOpen className="h-3.5 w-3.5" aria-hidden="true" />
              Open cache
            </button>
          </div>
        </div>
        <div className="flex items-center gap-3">
          <DownloadModelButton onCompleteAction={() => void models.refetch()} />
          <button
            type="button"
            onClick={refresh}
            disabled={sync.isPending}
            className="inline-flex items-center gap-2 rounded-lg border border-slate-600 px-4 py-2 text-sm font-semibold text-slate-200 transition-colors hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-50"
          >
            <RefreshCw className={`h-4 w-4 ${sync.isPending ? "animate-spin" : ""}`} aria-hidden="true" />
            {sync.isPending ? "Syncing..." : "Refresh"}
          </button>
        </div>
      </div>

      <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3" data-testid="model-grid">
        {models.isLoading ? (
          <div className="col-span-full flex items-center justify-center gap-3 py-12 text-slate-400">
            <Spinner />
            <span>Loading AI models...</span>
          </div>
        ) : rows.length === 0 ? (
          <div className="col-span-full rounded-xl border border-dashed border-slate-600 p-8 text-center text-slate-400">
            No AI models found. Click refresh to sync from your cache directory.
          </div>
        ) : (
          rows.map((row) => (
            <ModelCard
              key={row.id}
              model={row}
              cachePath={cachePath ?? null}
              selected={model?.id === row.id}
              onSelect={() => {
                setModel(row);
                setRobot(null);
              }}
            />
          ))
        )}
      </div>
      <div ref={marker} data-testid="models-page-end" />
      {isFetchingNextPage && <p className="text-center text-sm text-slate-400">Loading more models...</p>}

      {model && (
        <RobotChooser
          model={model}
          robot={robot}
          onRobot={setRobot}
          onClear={() => {
            setModel(null);
            setRobot(null);
          }}
        />
      )}
      {model && robot && <SelectedRun model={model} robot={robot} onClear={() => setRobot(null)} />}
    </div>
  );
}
