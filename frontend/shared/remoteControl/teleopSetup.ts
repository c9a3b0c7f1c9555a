// What a teleoperation or recording needs before it can start: the readiness checks, the
// leader-arm fallback and the record settings.
import type { RemoteConfig, TeleopCalibrationStatus } from "../robots/records";
import { isSet } from "./runNames";

export type TeleopMode = "teleoperation" | "recording";

export interface ReadinessCheck {
  key: "host" | "leftArm" | "rightArm" | "keyboard" | "fps" | "calibration";
  label: string;
  ready: boolean;
  detail: string;
  blocking: boolean;
}

export function readinessChecks(
  config: Partial<RemoteConfig> | null | undefined,
  calibration: Pick<TeleopCalibrationStatus, "isCalibrated"> | null | undefined,
): ReadinessCheck[] {
  const c = config ?? {};
  const fps = c.fps;
  const fpsReady = typeof fps === "number" && Number.isFinite(fps) && fps > 0;
  const text = (
    key: ReadinessCheck["key"], label: string, value: unknown, prefix: string, missing: string, blocking: boolean,
  ): ReadinessCheck => ({
    key, label, blocking,
    ready: isSet(value),
    detail: isSet(value) ? prefix + value.trim() : missing,
  });
  return [
    text("host", "Robot Host", c.remote_ip, "Connecting to ", "Set the robot host or IP address in Config.", true),
    text("leftArm", "Left Arm Port", c.left_arm_port, "Using ", "Set the left arm port below or in Config.", false),
    text("rightArm", "Right Arm Port", c.right_arm_port, "Using ", "Set the right arm port below or in Config.", false),
    text("keyboard", "Input Device", c.keyboard, "Using ", "Set the keyboard or input device in Config.", true),
    {
      key: "fps", label: "Frame Rate", blocking: true, ready: fpsReady,
      detail: fpsReady ? `${fps} FPS` : "Set FPS to a value greater than 0.",
    },
    {
      key: "calibration", label: "Calibration", blocking: false, ready: calibration?.isCalibrated === true,
      detail: calibration?.isCalibrated === true
        ? "Teleoperator calibration is complete."
        : "Run teleoperator calibration before starting teleoperation.",
    },
  ];
}

/** The details of the failed blocking checks, in table order; empty when the setup is ready. */
export function blockingMessage(checks: readonly ReadinessCheck[]): string {
  return checks.filter((c) => c.blocking && !c.ready).map((c) => c.detail).join(" ");
}

export interface LeaderArmFallback {
  active: boolean;
  text: string | null;
}

export function leaderArmFallback(
  config: Partial<RemoteConfig> | null | undefined,
  calibration: Pick<TeleopCalibrationStatus, "isCalibrated"> | null | undefined,
  mode: TeleopMode,
): LeaderArmFallback {
  const noPort = !isSet(config?.left_arm_port) || !isSet(config?.right_arm_port);
  const noCalibration = calibration?.isCalibrated !== true;
  if (!noPort && !noCalibration) return { active: false, text: null };
  const x = mode === "recording" ? "Recording" : "Teleop";
  const text = noPort && noCalibration
    ? `No teleoperator ports or desktop teleop calibration file were found. ${x} will still start, but the arms will be down to the side. Go to Setup to add teleop arm ports and run calibration.`
    : noPort
      ? `No teleoperator ports were found. ${x} will still start, but the arms will be down to the side. Go to Setup to add teleop arm ports.`
      : `No desktop teleop calibration file was found. ${x} will still start, but the arms will be down to the side until calibration is completed.`;
  return { active: true, text };
}

export interface RecordSettings {
  repoId: string;
  episodes: string;
  episodeTime: string;
  resetTime: string;
  task: string;
}

export function defaultRecordSettings(repoId: string): RecordSettings {
  return { repoId, episodes: "1", episodeTime: "600", resetTime: "5", task: "Fold the shirt" };
}

/** A typed decimal number; an empty field counts as 0, anything unreadable is NaN. */
export function parseTypedNumber(text: string): number {
  const trimmed = text.trim();
  if (trimmed === "") return 0;
  return /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(trimmed) ? Number(trimmed) : Number.NaN;
}

/** The first problem of the record settings, or null when they are valid. */
export function recordSettingsProblem(s: RecordSettings): string | null {
  const positive = (text: string) => {
    const n = parseTypedNumber(text);
    return Number.isFinite(n) && n > 0;
  };
  if (!s.repoId.trim()) return "Record path is required.";
  if (!positive(s.episodes)) return "Episodes must be greater than 0.";
  if (!positive(s.episodeTime)) return "Episode time must be greater than 0.";
  const reset = parseTypedNumber(s.resetTime);
  if (!Number.isFinite(reset) || reset < 0) return "Reset time must be 0 or greater.";
  if (!s.task.trim()) return "Task is required.";
  return null;
}
