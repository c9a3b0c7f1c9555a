// Records of the robot commands as the pages read them.
import type { BatteryData } from "../records/battery";

export interface RobotTemplate {
  id: string;
  name: string | null;
  long_name?: string | null;
  description?: string | null;
  short_description?: string | null;
  image?: string | null;
  robot_type: string | null;
  github_url?: string | null;
  created_at?: string | null;
  updated_at?: string | null;
  deleted_at?: string | null;
}

export interface OwnedRobot {
  id: string;
  robot_id: string;
  nickname: string | null;
  registration_date?: string;
  confirmation_date?: string;
  last_active_date?: string;
  created_at?: string | null;
  updated_at?: string | null;
  deleted_at?: string | null;
}

export interface OwnedRobotWithRelations extends OwnedRobot {
  robot: RobotTemplate | null;
}

export interface RemoteConfig {
  remote_ip: string;
  remote_port: string;
  left_arm_port: string;
  right_arm_port: string;
  keyboard: string;
  fps: number;
  display_data?: boolean;
  record_rollout_data?: boolean;
}

export const DEFAULT_REMOTE_CONFIG: Readonly<RemoteConfig> = Object.freeze({
  remote_ip: "",
  remote_port: "22",
  left_arm_port: "",
  right_arm_port: "",
  keyboard: "tandrell_keyboard",
  fps: 30,
  display_data: false,
  record_rollout_data: true,
});

export function defaultRemoteConfig(): RemoteConfig {
  return { ...DEFAULT_REMOTE_CONFIG };
}

export interface DiscoveredLanRobotHost {
  ipAddress: string;
  hostRunning?: boolean;
  commandPort: number;
  observationPort: number;
  source?: string;
  protocolVersion?: number | null;
  robotName?: string | null;
  nickname?: string | null;
  robotType?: string | null;
  hostname?: string | null;
  capabilities?: string[] | null;
  batteryData?: BatteryData | null;
}

export interface LanRobotDiscoveryResult {
  localIp: string;
  subnet: string;
  hosts: DiscoveredLanRobotHost[];
  message: string | null;
}

export interface TeleopCalibrationStatus {
  isCalibrated: boolean;
  leftCalibrated: boolean;
  rightCalibrated: boolean;
  modifiedAt: number | null;
  calibrationPath: string | null;
}

export type RobotWorkspaceContent = "teleoperate" | "recording" | "replay" | "rollout" | "config" | "calibration";
