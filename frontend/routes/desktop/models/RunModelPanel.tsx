import { Bot, Box } from "lucide-react";
import type { AiModel } from "../../../shared/models";
import type { OwnedRobotWithRelations, RemoteConfig } from "../../../shared/robots/records";

export interface RunModelPanelProps {
  model: AiModel;
  ownedRobot: OwnedRobotWithRelations;
  remoteConfig: RemoteConfig | null;
  onClear: () => void;
}

/** The chosen model and robot; the rollout controls of the robot workspace take this place. */
export function RunModelPanel({ model, ownedRobot, remoteConfig, onClear }: RunModelPanelProps) {
  return (
    <section className="flex flex-col gap-3 rounded-xl border border-amber-500/40 bg-slate-800/60 p-5" data-testid="selected-model-panel">
      <div className="flex items-center justify-between gap-3">
        <h2 className="text-lg font-semibold text-white">Selected Model</h2>
        <button
          type="button"
          onClick={onClear}
          className="rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-slate-200 transition-colors hover:bg-slate-700"
        >
          Change Robot
        </button>
      </div>
      <div className="flex flex-wrap gap-6 text-sm text-slate-300">
        <span className="inline-flex items-center gap-2">
          <Box className="h-4 w-4 text-amber-300" aria-hidden="true" />
          {model.name}
        </span>
        <span className="inline-flex items-center gap-2">
          <Bot className="h-4 w-4 text-amber-300" aria-hidden="true" />
          {ownedRobot.robot?.name ?? "Robot"} @{ownedRobot.nickname}
          {remoteConfig?.remote_ip ? <span className="text-slate-500">({remoteConfig.remote_ip})</span> : null}
        </span>
      </div>
    </section>
  );
}
