// The data layer of the desktop robot pages: owned-robot calls, the cached queries of owned
// robots, remote configurations, LAN discovery and teleoperator calibration, the selected robot
// and the workspace view key. Pages read and write these entries only through this module.
import { keepPreviousData, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { isInShell } from "../bridge";
import { invokeCommand } from "../commands";
import { queryClient } from "../query/queryClient";
import {
  LAN_ROBOT_DISCOVERY_KEY,
  OWNED_ROBOTS_CONTENT_KEY,
  OWNED_ROBOTS_KEY,
  SELECTED_OWNED_ROBOT_KEY,
  desktopTeleopCalibrationKey,
  ownedRobotByIdKey,
  remoteControlConfigKey,
} from "../query/keys";
import {
  defaultRemoteConfig,
  type LanRobotDiscoveryResult,
  type OwnedRobot,
  type OwnedRobotWithRelations,
  type RemoteConfig,
  type RobotWorkspaceContent,
  type TeleopCalibrationStatus,
} from "./records";

export const BASE_OWNED_ROBOT_KEY = OWNED_ROBOTS_KEY[0];
export const DESKTOP_TELEOP_TYPE = "bi_tandrell_leader";
export const OWNED_ROBOT_STALE_MS = 30_000;
export const LAN_DISCOVERY_STALE_MS = 5_000;
export const LAN_DISCOVERY_INTERVAL_MS = 10_000;
export const TELEOP_CALIBRATION_STALE_MS = 30_000;

// ---- owned robots ----

export async function getOwnedRobots(): Promise<OwnedRobotWithRelations[]> {
  try {
    return await invokeCommand("get_owned_robots");
  } catch (error) {
    console.error("getOwnedRobots error:", error);
    throw error;
  }
}

export function getOwnedRobotById(id: string): Promise<OwnedRobotWithRelations | null> {
  return invokeCommand("get_owned_robot_by_id", { id });
}

export function addOwnedRobot(robotId: string, nickname: string | null): Promise<OwnedRobot> {
  return invokeCommand("add_owned_robot", { request: { robot_id: robotId, nickname } });
}

export function updateOwnedRobotNickname(id: string, nickname: string): Promise<OwnedRobot> {
  return invokeCommand("update_owned_robot_nickname", { request: { id, nickname } });
}

export function deleteOwnedRobot(id: string): Promise<null> {
  return invokeCommand("delete_owned_robot", { id });
}

export function useGetOwnedRobots(enabled = true) {
  return useQuery({
    queryKey: OWNED_ROBOTS_KEY,
    queryFn: getOwnedRobots,
    enabled,
    staleTime: OWNED_ROBOT_STALE_MS,
    refetchOnWindowFocus: false,
    placeholderData: keepPreviousData,
  });
}

export function useGetOwnedRobot(id: string | null | undefined, enabled = true) {
  return useQuery({
    queryKey: ownedRobotByIdKey(id ?? ""),
    queryFn: () => (id ? getOwnedRobotById(id) : Promise.resolve(null)),
    enabled: enabled && Boolean(id),
    staleTime: OWNED_ROBOT_STALE_MS,
    refetchOnWindowFocus: false,
    placeholderData: keepPreviousData,
  });
}

export function useSelectedOwnedRobot() {
  return useQuery<OwnedRobotWithRelations | null>({
    queryKey: SELECTED_OWNED_ROBOT_KEY,
    queryFn: () => queryClient.getQueryData<OwnedRobotWithRelations | null>(SELECTED_OWNED_ROBOT_KEY) ?? null,
    staleTime: Infinity,
    gcTime: Infinity,
  });
}

export function setSelectedOwnedRobot(robot: OwnedRobotWithRelations | null): void {
  queryClient.setQueryData(SELECTED_OWNED_ROBOT_KEY, robot);
}

// ---- remote configuration ----

export const REMOTE_CONFIG_KEY = remoteControlConfigKey;

export function setRemoteConfig(nickname: string, config: RemoteConfig): void {
  queryClient.setQueryData(REMOTE_CONFIG_KEY(nickname), config);
}

export async function fetchRemoteConfig(nickname: string): Promise<RemoteConfig> {
  const cached = queryClient.getQueryData<RemoteConfig>(REMOTE_CONFIG_KEY(nickname)) ?? defaultRemoteConfig();
  if (!isInShell()) return cached;
  try {
    const config = await invokeCommand("read_remote_config", { nickname });
    setRemoteConfig(nickname, config);
    return config;
  } catch (error) {
    console.error("Failed to load remote config:", error);
    return cached;
  }
}

export function readRemoteConfig(nickname: string): Promise<RemoteConfig> {
  return invokeCommand("read_remote_config", { nickname });
}

export function writeRemoteConfig(nickname: string, config: RemoteConfig): Promise<null> {
  return invokeCommand("write_remote_config", { nickname, config });
}

export function useGetRemoteConfig(nickname: string | null | undefined) {
  const name = nickname ?? "";
  return useQuery({
    queryKey: REMOTE_CONFIG_KEY(name),
    queryFn: () => fetchRemoteConfig(name),
    enabled: name.length > 0,
  });
}

// ---- LAN discovery ----

export function discoverLanRobots(): Promise<LanRobotDiscoveryResult> {
  return invokeCommand("discover_lan_robots");
}

// Each discovery takes about 2.5 s in the core, so every view that wants it shares one
// interval instead of each observer polling on its own clock.
let discoveryPollers = 0;
let discoveryTimer: ReturnType<typeof setInterval> | null = null;

function pollDiscovery(): void {
  if (typeof document !== "undefined" && document.hidden) return;
  const state = queryClient.getQueryState(LAN_ROBOT_DISCOVERY_KEY);
  if (state?.fetchStatus === "fetching") return;
  void queryClient.refetchQueries({ queryKey: LAN_ROBOT_DISCOVERY_KEY, type: "active" }, { cancelRefetch: false });
}

function retainDiscoveryPoll(): () => void {
  discoveryPollers += 1;
  if (discoveryPollers === 1) discoveryTimer = setInterval(pollDiscovery, LAN_DISCOVERY_INTERVAL_MS);
  return () => {
    discoveryPollers -= 1;
    if (discoveryPollers === 0 && discoveryTimer !== null) {
      clearInterval(discoveryTimer);
      discoveryTimer = null;
    }
  };
}

export function useLanRobotDiscovery(enabled = true) {
  const client = useQueryClient();
  useEffect(() => {
    if (!enabled || client !== queryClient) return;
    return retainDiscoveryPoll();
  }, [enabled, client]);
  return useQuery({
    queryKey: LAN_ROBOT_DISCOVERY_KEY,
    queryFn: discoverLanRobots,
    enabled,
    staleTime: LAN_DISCOVERY_STALE_MS,
    refetchOnWindowFocus: false,
    placeholderData: keepPreviousData,
  });
}

// ---- teleoperator calibration ----

/** The nickname as the calibration commands take it: trimmed, without leading at signs. */
export function normaliseCalibrationNickname(nickname: string): string {
  return nickname.trim().replace(/^@+/, "");
}

export async function getTeleopCalibrationStatus(
  nickname: string,
  teleopType: string = DESKTOP_TELEOP_TYPE,
): Promise<TeleopCalibrationStatus> {
  if (!isInShell()) {
    return { isCalibrated: true, leftCalibrated: true, rightCalibrated: true, modifiedAt: null, calibrationPath: null };
  }
  return invokeCommand("desktop_get_teleop_calibration_status", {
    config: { nickname: normaliseCalibrationNickname(nickname), teleop_type: teleopType },
  });
}

export function useTeleopCalibrationStatus(
  nickname: string | null | undefined,
  teleopType: string = DESKTOP_TELEOP_TYPE,
  enabled = true,
) {
  const name = nickname ?? "";
  return useQuery({
    queryKey: desktopTeleopCalibrationKey(name, teleopType),
    queryFn: () => getTeleopCalibrationStatus(name, teleopType),
    enabled: enabled && name.trim().length > 0,
    staleTime: TELEOP_CALIBRATION_STALE_MS,
    refetchOnWindowFocus: true,
    retry: 1,
  });
}

export async function autoCalibrateTeleoperator(
  nickname: string,
  teleopType: string,
  leftArmPort: string,
  rightArmPort: string,
): Promise<void> {
  if (!isInShell()) return;
  await invokeCommand("desktop_auto_calibrate_teleoperator", {
    config: {
      nickname: normaliseCalibrationNickname(nickname),
      teleop_type: teleopType,
      left_arm_port: leftArmPort,
      right_arm_port: rightArmPort,
    },
  });
}

// ---- workspace view key ----

export function normaliseWorkspaceContent(value: unknown): RobotWorkspaceContent {
  switch (value) {
    case "recording":
    case "replay":
    case "rollout":
    case "config":
    case "calibration":
    case "teleoperate":
      return value;
    default:
      return "teleoperate";
  }
}

export function useRobotWorkspaceContent() {
  const query = useQuery({
    queryKey: OWNED_ROBOTS_CONTENT_KEY,
    queryFn: () => queryClient.getQueryData<string>(OWNED_ROBOTS_CONTENT_KEY) ?? "teleoperate",
    staleTime: Infinity,
  });
  return normaliseWorkspaceContent(query.data);
}

export function setRobotWorkspaceContent(value: RobotWorkspaceContent | "overview"): void {
  queryClient.setQueryData(OWNED_ROBOTS_CONTENT_KEY, value);
}

// ---- local datasets ----

export const LOCAL_DATASET_PREFIX = "halvex-studio/";

export function buildLocalDatasetId(templateName: string | null | undefined, nickname: string | null | undefined): string {
  const source = templateName || nickname || "tandrell";
  const slug = source
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return LOCAL_DATASET_PREFIX + (slug || "tandrell");
}

export function isLocalDatasetId(id: string): boolean {
  return id.startsWith(LOCAL_DATASET_PREFIX) || id.startsWith("local/");
}
