// Every query key of the frontend in one place. Parameterised keys are functions.

export const APP_MODE_KEY = ["app-mode"] as const;
export const SELECTED_ROBOT_KEY = ["selected-robot"] as const;
export const AUTH_SESSION_KEY = ["auth", "session"] as const;
export const SAVED_WIFI_SSIDS_KEY = ["wifi", "saved-ssids"] as const;
export const ACCESS_POINT_ENABLED_KEY = ["access-point", "enabled"] as const;
export const ACCESS_POINT_SSID_KEY = ["access-point", "ssid"] as const;
export const ACCESS_POINT_PASSWORD_KEY = ["access-point", "password"] as const;
export const DESKTOP_EXTRAS_KEY = ["setup", "desktop-extras"] as const;
export const LEROBOT_HALVEX_DIR_KEY = ["setup", "lerobot-halvex-dir"] as const;
export const DESKTOP_ENVIRONMENT_KEY = ["desktop", "environment-settings"] as const;
export const DESKTOP_APP_UPDATE_STATUS_KEY = ["desktop", "app-update-status"] as const;
export const DESKTOP_SETUP_PROGRESS_KEY = ["desktop", "setup-progress"] as const;
export const LEROBOT_UPDATE_STATUS_KEY = ["lerobot", "update-status"] as const;
export const AI_MODELS_KEY = ["ai-models"] as const;
export const AI_MODEL_DOWNLOAD_STATUS_KEY = ["ai-models", "download-status"] as const;
export const AI_MODEL_CACHE_PATH_KEY = ["ai-models", "cache-path"] as const;
export const aiModelsInfiniteKey = (pageSize: number) => ["ai-models", "infinite", pageSize] as const;
export const OWNED_ROBOTS_KEY = ["owned-robot"] as const;
export const ownedRobotByIdKey = (id: string) => ["owned-robot", "id", id] as const;
export const SELECTED_OWNED_ROBOT_KEY = ["selected-owned-robot"] as const;
export const OWNED_ROBOTS_CONTENT_KEY = ["owned-robots", "content"] as const;
export const remoteControlConfigKey = (nickname: string) => ["remote-control-config", "config", nickname] as const;
export const remoteRobotStateKey = (nickname: string | null | undefined) =>
  ["remote-robot-state-config", "state", nickname ?? ""] as const;
/** The core's read of every run that holds a robot, for a page that loads or comes back. */
export const ROBOT_OPERATIONS_KEY = ["robot-operations"] as const;
export const LAN_ROBOT_DISCOVERY_KEY = ["lan-robot-discovery"] as const;
export const desktopTeleopCalibrationKey = (nickname: string, teleoperatorType: string) =>
  ["desktop-teleop-calibration", nickname, teleoperatorType] as const;
/** A teleoperator calibration under way: a mutation key, so the run outlives the setup view. */
export const teleopCalibrationRunKey = (nickname: string) => ["desktop-teleop-calibration-run", nickname] as const;
/** The core's answer whether a teleoperator calibration of the robot runs: a page loaded since has no mutation. */
export const teleopCalibrationRunningKey = (nickname: string) =>
  ["desktop-teleop-calibration-running", nickname] as const;
/** The kiosk's calibration under way: one set of arms, so one key whatever the nickname. */
export const KIOSK_CALIBRATION_RUN_KEY = ["kiosk-calibration-run"] as const;
/** The kiosk's torque release under way: a mutation key, so the run outlives the robot page. */
export const KIOSK_TORQUE_RELEASE_RUN_KEY = ["kiosk-torque-release-run"] as const;
/** What the core says runs on the kiosk's arms, for a page that did not start it itself. */
export const KIOSK_CALIBRATION_RUNNING_KEY = ["kiosk", "calibration-running"] as const;
export const KIOSK_TORQUE_RELEASE_RUNNING_KEY = ["kiosk", "torque-release-running"] as const;
export const kioskManualDriveActiveKey = (nickname: string) => ["kiosk", "manual-drive-active", nickname] as const;
export const calibrationDebugLogsKey = (lineLimit: number, perFileLimit: number) =>
  ["calibration-debug-logs", lineLimit, perFileLimit] as const;
export const controlCalibrationKey = (robotType: string, nickname: string) =>
  ["control-calibration", robotType, nickname] as const;
export const SYSTEM_INFO_KEY = ["system-info", "data"] as const;
export const KIOSK_UPDATE_STATUS_KEY = ["kiosk", "update-status"] as const;
export const KIOSK_UPDATE_PROGRESS_KEY = ["kiosk", "update-progress"] as const;
export const KIOSK_ENVIRONMENT_KEY = ["kiosk", "environment-settings"] as const;

export type QueryKeyValue = readonly unknown[];

/** The only keys that survive a restart. */
export const PERSISTED_KEYS: readonly QueryKeyValue[] = [
  SAVED_WIFI_SSIDS_KEY,
  ACCESS_POINT_ENABLED_KEY,
  ACCESS_POINT_SSID_KEY,
  SELECTED_ROBOT_KEY,
  DESKTOP_EXTRAS_KEY,
  AUTH_SESSION_KEY,
];

/** Keys that must never reach local storage; older snapshots are scrubbed of them. */
export const NEVER_PERSISTED_KEYS: readonly QueryKeyValue[] = [ACCESS_POINT_PASSWORD_KEY];
