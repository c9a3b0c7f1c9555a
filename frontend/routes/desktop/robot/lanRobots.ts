// Adding desktop robots by their LAN address: the nickname proposed for an address, the form's
// checks, and the addition itself, which is undone when the robot's configuration cannot be
// written.
import { invokeCommand } from "../../../shared/commands";
import {
  addOwnedRobot,
  deleteOwnedRobot,
  setRemoteConfig,
  writeRemoteConfig,
} from "../../../shared/robots/queries";
import { namesNoRobot, sameNickname } from "../../../shared/robots/nicknames";
import type { DiscoveredLanRobotHost, LanRobotDiscoveryResult, RemoteConfig, RobotTemplate } from "../../../shared/robots/records";

export const ROBOT_TYPE = "tandrell";
export const ROBOT_NAME = "Tandrell";
export const DEFAULT_LAN_NICKNAME = "tandrell-001";

export interface LanRobotForm {
  nickname: string;
  host: string;
  leftArmPort: string;
  rightArmPort: string;
}

export function emptyLanRobotForm(): LanRobotForm {
  return { nickname: DEFAULT_LAN_NICKNAME, host: "", leftArmPort: "", rightArmPort: "" };
}

export function suggestLanRobotNickname(host: string, takenNicknames: readonly string[] = []): string {
  const trimmed = host.trim();
  const lastPart = trimmed.includes(".") ? trimmed.slice(trimmed.lastIndexOf(".") + 1) : trimmed;
  const digits = lastPart.length === 0 ? "1" : lastPart;
  const value = /^\d+$/.test(digits) ? Number.parseInt(digits, 10) : Number.NaN;
  const suffix = Number.isFinite(value) && value > 0 ? String(value).padStart(3, "0") : "001";
  const candidate = `${ROBOT_TYPE}-${suffix}`;
  const taken = (name: string) => takenNicknames.some((other) => sameNickname(other, name));
  if (!taken(candidate)) return candidate;
  for (let n = 2; ; n += 1) {
    const next = `${candidate}-${n}`;
    if (!taken(next)) return next;
  }
}

export const NICKNAME_REQUIRED = "Robot nickname is required.";
export const NICKNAME_IN_USE = "That robot nickname is already in use on this desktop.";

export function validateLanRobotForm(form: LanRobotForm, existingNicknames: readonly string[]): string[] {
  const nickname = form.nickname.trim();
  const problems: string[] = [];
  if (namesNoRobot(nickname)) problems.push(NICKNAME_REQUIRED);
  else if (existingNicknames.some((other) => sameNickname(other, nickname))) problems.push(NICKNAME_IN_USE);
  return problems;
}

export function upsertRobotTemplate(robotType?: string | null, robotName?: string | null): Promise<RobotTemplate> {
  return invokeCommand("upsert_robot_template", { robotType: robotType ?? null, robotName: robotName ?? null });
}

export function newRobotRemoteConfig(form: LanRobotForm): RemoteConfig {
  return {
    remote_ip: form.host.trim(),
    remote_port: "22",
    left_arm_port: form.leftArmPort.trim(),
    right_arm_port: form.rightArmPort.trim(),
    keyboard: "tandrell_keyboard",
    fps: 30,
    display_data: false,
    record_rollout_data: true,
  };
}

/** Adds the robot and returns its id; a robot whose configuration cannot be written is removed again. */
export async function addLanRobot(form: LanRobotForm): Promise<string> {
  const nickname = form.nickname.trim();
  const template = await upsertRobotTemplate(ROBOT_TYPE, ROBOT_NAME);
  const robot = await addOwnedRobot(template.id, nickname);
  const config = newRobotRemoteConfig(form);
  try {
    await writeRemoteConfig(nickname, config);
  } catch (error) {
    try {
      await deleteOwnedRobot(robot.id);
    } catch (cleanup) {
      console.error("Failed to remove the robot whose config could not be written:", cleanup);
    }
    throw error;
  }
  setRemoteConfig(nickname, config);
  return robot.id;
}

/** The discovered host at `address`, when the last discovery saw one there. */
export function findDiscoveredHost(
  discovery: LanRobotDiscoveryResult | null | undefined,
  address: string | null | undefined,
): DiscoveredLanRobotHost | null {
  const wanted = (address ?? "").trim();
  if (!wanted || !discovery) return null;
  return discovery.hosts.find((host) => host.ipAddress.trim() === wanted) ?? null;
}

/** The "Current Network" line: a scan that failed ends the lookup instead of leaving it under way. */
export function discoveryNetworkText(result: LanRobotDiscoveryResult | null, scanning: boolean, failure: string | null): string {
  if (result) return `${result.localIp} scanning ${result.subnet}`;
  if (scanning || failure === null) return "Looking up your desktop LAN address...";
  return /LAN address/i.test(failure) ? "No LAN address was found on this desktop." : "The LAN scan could not be completed.";
}
