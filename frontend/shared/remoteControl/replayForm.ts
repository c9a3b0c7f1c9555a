// The replay form as typed, its checks and the request it becomes.
import type { RemoteReplayConfig, ReplayDatasetSummary } from "../records/runs";
import type { RemoteConfig } from "../robots/records";
import { isSet } from "./runNames";
import { parseTypedNumber } from "./teleopSetup";

export type { RemoteReplayConfig, ReplayDatasetSummary } from "../records/runs";

export interface ReplayForm {
  datasetId: string;
  root: string;
  episode: string;
  fps: string;
  playSounds: boolean;
}

export function defaultReplayForm(datasetId: string): ReplayForm {
  return { datasetId, root: "", episode: "0", fps: "30", playSounds: true };
}

export function replayFormProblem(form: ReplayForm, config: Partial<RemoteConfig> | null | undefined): string | null {
  if (!isSet(config?.remote_ip)) return "Configure the robot IP before replaying.";
  if (!form.datasetId.trim()) return "Select or enter a dataset.";
  const episode = parseTypedNumber(form.episode);
  if (!Number.isInteger(episode) || episode < 0) return "Episode must be a whole number starting at 0.";
  const fps = parseTypedNumber(form.fps);
  if (!Number.isInteger(fps) || fps <= 0) return "FPS must be a positive whole number.";
  return null;
}

export function buildReplayRequest(form: ReplayForm, nickname: string, config: RemoteConfig): RemoteReplayConfig {
  const root = form.root.trim();
  return {
    nickname,
    remote_ip: config.remote_ip,
    repo_id: form.datasetId.trim(),
    root: root === "" ? null : root,
    episode: parseTypedNumber(form.episode),
    fps: parseTypedNumber(form.fps),
    play_sounds: form.playSounds,
  };
}

/** The dataset to select after a load: the current one if listed, else the robot's own, else the first. */
export function pickReplayDataset(
  datasets: readonly ReplayDatasetSummary[],
  currentId: string,
  localId: string,
): string | null {
  if (datasets.some((d) => d.repoId === currentId)) return currentId;
  return (datasets.find((d) => d.repoId === localId) ?? datasets[0])?.repoId ?? null;
}

/** "3 episodes · 1,200 frames" */
export function datasetSizeText(d: Pick<ReplayDatasetSummary, "totalEpisodes" | "totalFrames">): string {
  const episodes = `${d.totalEpisodes} ${d.totalEpisodes === 1 ? "episode" : "episodes"}`;
  return `${episodes} \u00b7 ${d.totalFrames.toLocaleString()} frames`;
}
