// The AI runtime card's bookkeeping of installation steps, apart from its markup.

export type StepState = "pending" | "started" | "success" | "error";

export const AI_RUNTIME_STEPS: readonly { id: string; label: string }[] = [
  { id: "check", label: "Verify runtime" },
  { id: "download", label: "Download runtime" },
  { id: "verify", label: "Verify archive" },
  { id: "extract", label: "Extract modules" },
  { id: "uv", label: "Prepare uv runtime" },
  { id: "venv", label: "Create environment" },
  { id: "deps", label: "Install Tandrell packages" },
  { id: "post-install", label: "Configure desktop runtime" },
  { id: "xvla", label: "Verify AI bindings" },
  { id: "complete", label: "Finalize setup" },
];

export interface SetupProgressPayload {
  step: string;
  status: string;
  message: string | null;
}

export type StepStates = Readonly<Record<string, StepState>>;

/** What one progress event does: the new step states and the output line to add, if any. */
export function applyProgressEvent(
  states: StepStates,
  event: SetupProgressPayload,
): { states: StepStates; line: string | null } {
  const line = event.message ? event.message : null;
  if (event.status === "log") return { states, line };
  const next: StepState =
    event.status === "started" || event.status === "success" || event.status === "error" ? event.status : "pending";
  return { states: { ...states, [event.step]: next }, line };
}

export function stepStateOf(states: StepStates, id: string): StepState {
  return states[id] ?? "pending";
}

/** The base runtime is missing when its checkout or its environment is named as missing. */
export function baseRuntimeMissing(missing: readonly string[]): boolean {
  return missing.some((entry) => entry.includes("modules/lerobot-halvex") || entry.includes(".venv"));
}

export function stampOutputLine(text: string, when: Date = new Date()): string {
  return `[${when.toLocaleTimeString()}] ${text}`;
}
