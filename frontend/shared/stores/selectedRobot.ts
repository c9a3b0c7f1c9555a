import { useQuery } from "@tanstack/react-query";
import { queryClient } from "../query/queryClient";
import { SELECTED_ROBOT_KEY } from "../query/keys";

export { SELECTED_ROBOT_KEY };

/** The robot the kiosk robot page works on; only ever filled from a restored snapshot. */
export interface SelectedRobot {
  nickname?: string | null;
  robotType?: string | null;
  [field: string]: unknown;
}

export function useSelectedRobot() {
  return useQuery<SelectedRobot | null>({
    queryKey: SELECTED_ROBOT_KEY,
    queryFn: () => queryClient.getQueryData<SelectedRobot | null>(SELECTED_ROBOT_KEY) ?? null,
    staleTime: Infinity,
    gcTime: Infinity,
  });
}
