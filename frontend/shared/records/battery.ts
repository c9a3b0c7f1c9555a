// A robot's battery reading as the core reports it.
export interface BatteryData {
  voltage: number;
  current_a: number;
  remaining_capacity_ah: number;
  max_capacity_ah: number;
  state_of_charge: number;
  max_error: number;
  error: string | null;
}
