// The requests that start a replay or a rollout on a robot, and a dataset a replay can use.
export interface ReplayDatasetSummary {
  name: string;
  repoId: string;
  path: string;
  createdAtMs: number | null;
  totalEpisodes: number;
  totalFrames: number;
}

export interface RemoteReplayConfig {
  nickname: string;
  remote_ip: string;
  repo_id: string;
  root: string | null;
  episode: number;
  fps: number;
  play_sounds: boolean;
}

export interface RemoteRolloutConfig {
  nickname: string;
  remote_ip: string;
  model_path: string;
  task: string;
  duration: number;
  display_data: boolean;
  record_data: boolean;
}
