// The core's commands as the pages call them: one line per command with its argument object
// and its result, so a call site cannot send another shape or misread the answer. Add a
// command by adding its line to its area below (records shared by several commands sit at
// the top of the area or in shared/records). It imports no feature module, so every feature
// can import it without closing a circle.
import { invoke } from "./bridge";
import type { BatteryData } from "./records/battery";
import type { DesktopEnvironmentSettings, DesktopEnvironmentSettingsInput } from "./records/environment";
import type { AiModel, PaginatedResponse } from "./records/models";
import type { RobotOperationRecord } from "./records/robotOperations";
import type { RemoteReplayConfig, ReplayDatasetSummary, RemoteRolloutConfig } from "./records/runs";
import type {
  LanRobotDiscoveryResult,
  OwnedRobot,
  OwnedRobotWithRelations,
  RemoteConfig,
  RobotTemplate,
  TeleopCalibrationStatus,
} from "./robots/records";

// ---- records answered by the commands below ----

/** Whether a runtime is installed and, if not, what is missing. */
export interface SetupStatus {
  installed: boolean;
  missing: string[];
}

export interface DesktopUpdateStatus {
  updateAvailable: boolean;
  currentVersion: string;
  targetVersion: string | null;
  releaseNotes: string | null;
  parityPassed: boolean;
  force: boolean;
  error: string | null;
}

export type LerobotUpdateState = "up_to_date" | "custom_build" | "update_available" | "unknown";

export interface LerobotUpdateStatus {
  state: LerobotUpdateState;
  upToDate: boolean;
  currentCommit: string | null;
  latestCommit: string | null;
  currentTag: string | null;
  latestTag: string | null;
  message: string | null;
}

/** The polled record of the one desktop runtime operation. */
export interface DesktopSetupProgress {
  running: boolean;
  action: string | null;
  step: string | null;
  status: string | null;
  percent: number;
  message: string | null;
  error: string | null;
  startedAt: number | null;
  stepStartedAt: number | null;
  log: string[];
}

export interface WiFiNetwork {
  ssid: string;
  signal_strength: number;
  security: string;
}

export interface AccessPointCredentials {
  ssid: string;
  password: string;
}

/** `get_system_info` as the core answers it; the pages read it through `systemInfoFromResult`. */
export interface SystemInfoResult {
  ip_address: string;
  temperature: string;
  battery_data: BatteryData;
}

export interface AiModelDownloadStatus {
  running: boolean;
  repoId: string | null;
  modelName: string | null;
  status: string;
  progress: number | null;
  downloadedBytes: number | null;
  totalBytes: number | null;
  speedBps: number | null;
  stallSeconds: number;
  currentFile: string | null;
  currentFileBytes: number | null;
  currentFileTotalBytes: number | null;
  message: string | null;
  error: string | null;
  cancelRequested: boolean;
  updatedAtEpochMs: number;
}

export type KioskEnvironment = "production" | "staging" | "local";

export interface KioskEnvironmentSettings {
  environment: KioskEnvironment;
  displayName: string;
  badgeLabel: string | null;
  customAppBaseUrl: string;
  customApiBaseUrl: string;
  appBaseUrl: string;
  apiBaseUrl: string;
}

export interface KioskUpdateStatus {
  updateAvailable: boolean;
  appUpdateAvailable: boolean;
  lerobotUpdateAvailable: boolean;
  appCurrent?: string | null;
  appCurrentCommit?: string | null;
  appRemote?: string | null;
  appRemoteCommit?: string | null;
  lerobotCurrent?: string | null;
  lerobotCurrentCommit?: string | null;
  lerobotRemote?: string | null;
  lerobotRemoteCommit?: string | null;
  error?: string | null;
}

export interface KioskUpdateProgress {
  running: boolean;
  action?: string | null;
  step?: string | null;
  status?: string | null;
  percent: number;
  message?: string | null;
  error?: string | null;
  startedAt?: number | null;
  stepStartedAt?: number | null;
  log: string[];
}

export interface KioskCloudPairingInfo {
  environment: string;
  portalBaseUrl: string;
  apiBaseUrl: string;
  deviceId: string;
  robotModelName: string;
  pairingCode: string | null;
  expiresAtMs: number | null;
  status: string;
  ownedRobotId: string | null;
  claimedAtMs: number | null;
  errorMessage: string | null;
}

export interface RemoteTeleopConfig {
  nickname: string;
  remote_ip: string;
  left_arm_port: string;
  right_arm_port: string;
  keyboard: string;
  fps: number;
  display_data: boolean;
}

export interface RemoteRecordConfig {
  robot_id: string;
  nickname: string;
  remote_ip: string;
  left_arm_port: string;
  right_arm_port: string;
  keyboard: string;
  repo_id: string;
  num_episodes: number;
  episode_time_s: number;
  reset_time_s: number;
  single_task: string;
  display_data: boolean;
}

export interface DesktopSerialPortInfo {
  port: string;
  motorIds: number[];
  suggestedArm: "left" | "right" | null;
  isComplete: boolean;
  probeError: string | null;
}

/** The argument object of a command that takes none. */
type NoArgs = undefined;

export interface CommandMap {
  // application core
  get_app_mode: { args: NoArgs; result: boolean };
  write_frontend_log: { args: { level: string; message: string }; result: null };
  get_log_dir: { args: NoArgs; result: string };
  get_log_tail_all: { args: { maxLines: number; maxLinesPerFile: number }; result: string[] };
  clear_log_dir: { args: NoArgs; result: number };

  // robots and discovery
  get_owned_robots: { args: NoArgs; result: OwnedRobotWithRelations[] };
  get_owned_robot_by_id: { args: { id: string }; result: OwnedRobotWithRelations | null };
  add_owned_robot: { args: { request: { robot_id: string; nickname: string | null } }; result: OwnedRobot };
  update_owned_robot_nickname: { args: { request: { id: string; nickname: string } }; result: OwnedRobot };
  delete_owned_robot: { args: { id: string }; result: null };
  upsert_robot_template: { args: { robotType: string | null; robotName: string | null }; result: RobotTemplate };
  discover_lan_robots: { args: NoArgs; result: LanRobotDiscoveryResult };

  // configuration and calibration
  read_remote_config: { args: { nickname: string }; result: RemoteConfig };
  write_remote_config: { args: { nickname: string; config: RemoteConfig }; result: null };
  desktop_get_teleop_calibration_status: {
    args: { config: { nickname: string; teleop_type: string } };
    result: TeleopCalibrationStatus;
  };
  desktop_auto_calibrate_teleoperator: {
    args: { config: { nickname: string; teleop_type: string; left_arm_port: string; right_arm_port: string } };
    result: unknown;
  };
  desktop_list_serial_ports: { args: NoArgs; result: DesktopSerialPortInfo[] };
  is_teleoperator_calibration_running: { args: { nickname: string }; result: boolean };
  stop_calibration: { args: { nickname: string }; result: string };

  // remote control
  start_remote_teleop: { args: { config: RemoteTeleopConfig }; result: string };
  stop_remote_teleop: { args: { nickname: string }; result: string };
  set_remote_teleop_keys: { args: { nickname: string; keys: string[]; sentAtMs?: number }; result: null };
  start_remote_record: { args: { config: RemoteRecordConfig }; result: string };
  stop_remote_record: { args: { nickname: string }; result: string };
  start_remote_replay: { args: { config: RemoteReplayConfig }; result: string };
  stop_remote_replay: { args: { nickname: string }; result: string };
  discover_replay_datasets: { args: NoArgs; result: ReplayDatasetSummary[] };
  start_remote_rollout: { args: { config: RemoteRolloutConfig }; result: string };
  stop_remote_rollout: { args: { nickname: string }; result: string };
  stop_remote_inference: { args: { nickname: string }; result: string };
  get_remote_robot_operation: { args: { nickname: string }; result: string | null };
  get_robot_operations: { args: NoArgs; result: RobotOperationRecord[] };

  // setup and updates
  setup_check: { args: NoArgs; result: SetupStatus };
  setup_run: { args: { force: boolean }; result: null };
  setup_desktop_extras_check: { args: NoArgs; result: SetupStatus };
  setup_desktop_extras_run: { args: NoArgs; result: null };
  get_lerobot_halvex_dir: { args: NoArgs; result: string };
  desktop_setup_start: { args: { action: "repair" | "update"; force: boolean }; result: null };
  desktop_setup_progress: { args: NoArgs; result: DesktopSetupProgress };
  desktop_update_check: { args: NoArgs; result: DesktopUpdateStatus };
  check_lerobot_update: { args: NoArgs; result: LerobotUpdateStatus };

  // settings and networking
  get_desktop_environment_settings: { args: NoArgs; result: DesktopEnvironmentSettings };
  desktop_login_via_studio: {
    args: { request: { email: string; password: string; provider: number; intent?: string | null } };
    result: { status: number; body: unknown } | null;
  };
  save_desktop_environment_settings: { args: { settings: DesktopEnvironmentSettingsInput }; result: DesktopEnvironmentSettings };
  scan_wifi_networks: { args: NoArgs; result: WiFiNetwork[] };
  connect_to_wifi: { args: { ssid: string; password: string; security: string }; result: string };
  disconnect_from_wifi: { args: NoArgs; result: string };
  get_current_wifi_connection: { args: NoArgs; result: WiFiNetwork | null };
  is_access_point_active: { args: NoArgs; result: boolean | null };
  get_access_point_credentials: { args: NoArgs; result: AccessPointCredentials | null };
  save_access_point_credentials: { args: { ssid: string; password: string }; result: null };

  // AI models
  get_ai_models_paginated: { args: { pagination: { page?: number; page_size?: number } }; result: PaginatedResponse<AiModel> };
  sync_ai_models_from_cache: { args: NoArgs; result: { added: number; updated: number; restored: number; removed: number } };
  download_ai_model_from_huggingface: { args: { repoId: string; modelName?: string | null }; result: string };
  get_ai_model_download_status: { args: NoArgs; result: AiModelDownloadStatus };
  cancel_ai_model_download: { args: NoArgs; result: null };
  get_ai_model_cache_path: { args: NoArgs; result: string };
  read_calibration: { args: { robotType: string; nickname: string }; result: [Record<string, unknown> | null, boolean] };
  remote_auto_calibrate: { args: { config: { nickname: string; robot_type: string; full_reset: boolean } }; result: null };
  set_access_point: { args: { ssid: string; password: string }; result: string | null };
  set_wifi: { args: { ssid: string }; result: string };
  get_kiosk_environment_settings: { args: NoArgs; result: KioskEnvironmentSettings };
  save_kiosk_environment_settings: {
    args: { settings: { environment: KioskEnvironment; customAppBaseUrl: string; customApiBaseUrl: string } };
    result: KioskEnvironmentSettings;
  };
  kiosk_update_check: { args: NoArgs; result: KioskUpdateStatus };
  kiosk_update_progress: { args: NoArgs; result: KioskUpdateProgress };
  kiosk_setup_update: { args: NoArgs; result: null };
  kiosk_setup_repair: { args: NoArgs; result: null };

  // kiosk runtime
  get_system_info: { args: NoArgs; result: SystemInfoResult };
  start_kiosk_host: { args: { nickname: string }; result: string };
  stop_kiosk_host: { args: { nickname: string }; result: string };
  is_kiosk_host_active: { args: { nickname: string }; result: boolean };
  is_kiosk_calibration_running: { args: NoArgs; result: boolean };
  is_kiosk_torque_release_running: { args: NoArgs; result: boolean };
  untorque_kiosk_robot_arms: { args: { nickname: string }; result: string };
  start_kiosk_manual_drive: { args: { nickname: string }; result: string };
  is_kiosk_manual_drive_active: { args: { nickname: string }; result: boolean };
  set_kiosk_manual_drive_keys: { args: { nickname: string; keys: string[]; sentAtMs?: number }; result: null };
  stop_kiosk_manual_drive: { args: { nickname: string }; result: string };
  get_pi_username: { args: NoArgs; result: string };
  set_pi_password: { args: { username: string | null; password: string }; result: string };
  set_ssh_password_changed_status: { args: { changed: boolean }; result: null };
  get_kiosk_cloud_pairing_status: { args: NoArgs; result: KioskCloudPairingInfo };
  take_kiosk_comeback_notice: { args: NoArgs; result: string | null };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]["args"];
export type CommandResult<K extends CommandName> = CommandMap[K]["result"];

/** Calls a command of the table above; a command without arguments takes none here either. */
export function invokeCommand<K extends CommandName>(
  cmd: K,
  ...args: CommandArgs<K> extends NoArgs ? [] : [CommandArgs<K>]
): Promise<CommandResult<K>> {
  return args.length === 0
    ? invoke<CommandResult<K>>(cmd)
    : invoke<CommandResult<K>>(cmd, args[0] as Record<string, unknown>);
}
