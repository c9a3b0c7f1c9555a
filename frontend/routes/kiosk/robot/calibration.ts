// The robot's calibration as the kiosk robot page reads it: the two follower arms, or the
// whole robot when neither arm has a file.
import { useQuery } from "@tanstack/react-query";
import { invokeCommand } from "../../../shared/commands";
import { controlCalibrationKey } from "../../../shared/query/keys";

export type CalibrationMap = Record<string, unknown>;

function isMap(value: unknown): value is CalibrationMap {
  return !!value && typeof value === "object" && !Array.isArray(value);
}

export function combineCalibration(
  left: CalibrationMap | null | undefined,
  right: CalibrationMap | null | undefined,
  whole: CalibrationMap | null | undefined,
): CalibrationMap | null {
  if (isMap(left) || isMap(right)) {
    const out: CalibrationMap = {};
    if (isMap(left)) for (const [k, v] of Object.entries(left)) out[`left_${k}`] = v;
    if (isMap(right)) for (const [k, v] of Object.entries(right)) out[`right_${k}`] = v;
    return out;
  }
  return isMap(whole) ? whole : null;
}

export function useCalibrationRead(robotType: string, nickname: string) {
  return useQuery<CalibrationMap | null>({
    queryKey: controlCalibrationKey(robotType, nickname),
    queryFn: async () => {
      const result = await invokeCommand("read_calibration", { robotType, nickname });
      const map = Array.isArray(result) ? result[0] : null;
      return isMap(map) ? map : null;
    },
    enabled: robotType !== "" && nickname !== "",
    retry: false,
    refetchOnWindowFocus: false,
  });
}

export function useRobotCalibration(robotType: string, nickname: string) {
  const follower = robotType ? `${robotType}_follower` : "";
  const right = useCalibrationRead(follower, nickname ? `${nickname}_right` : "");
  const left = useCalibrationRead(follower, nickname ? `${nickname}_left` : "");
  const whole = useCalibrationRead(robotType, nickname);
  const calibration = combineCalibration(left.data, right.data, whole.data);
  return { calibration, hasCalibration: !!calibration && Object.keys(calibration).length > 0 };
}
