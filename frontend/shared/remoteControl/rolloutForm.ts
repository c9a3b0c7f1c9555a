// The rollout settings as typed, their checks and the request they become.
import type { RemoteRolloutConfig } from "../records/runs";
import type { RemoteConfig } from "../robots/records";
import { isSet } from "./runNames";

export type { RemoteRolloutConfig } from "../records/runs";

export interface RolloutForm {
  modelPath: string;
  task: string;
  duration: string;
}

export interface RolloutFinalizedPayload {
  nickname: string;
  forced: boolean;
  /** The core's warning when the stopped rollout's data was not saved as it should. */
  message?: string;
}

export const ROLLOUT_FINALIZE_WAIT_MS = 65_000;

export function rolloutFormProblem(form: RolloutForm, config: Partial<RemoteConfig> | null | undefined): string | null {
  if (!isSet(config?.remote_ip)) return "Remote IP is required.";
  if (!form.modelPath.trim()) return "Model path is required.";
  if (!form.task.trim()) return "Task is required.";
  const duration = form.duration.trim() === "" ? Number.NaN : Number(form.duration.trim());
  if (!Number.isFinite(duration) || duration <= 0) return "Duration must be greater than 0.";
  return null;
}

export function recordsRollouts(config: Partial<RemoteConfig> | null | undefined): boolean {
  return config?.record_rollout_data ?? true;
}

export function buildRolloutRequest(form: RolloutForm, nickname: string, config: RemoteConfig): RemoteRolloutConfig {
  return {
    nickname,
    remote_ip: config.remote_ip,
    model_path: form.modelPath.trim(),
    task: form.task.trim(),
    duration: Number(form.duration.trim()),
    display_data: config.display_data ?? false,
    record_data: recordsRollouts(config),
  };
}
