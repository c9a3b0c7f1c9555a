import { useEffect, useState, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Bot, Gamepad2, SlidersHorizontal, Terminal, Wifi, Wrench } from "lucide-react";
import { saveDesktopEnvironmentSettings, useDesktopEnvironmentSettings } from "../../../shared/environment";
import { messageOrFixed } from "../../../shared/errors";
import { OWNED_ROBOTS_KEY, ownedRobotByIdKey } from "../../../shared/query/keys";
import {
  REMOTE_CONFIG_KEY,
  setRemoteConfig,
  setSelectedOwnedRobot,
  updateOwnedRobotNickname,
  useGetRemoteConfig,
  useLanRobotDiscovery,
  writeRemoteConfig,
} from "../../../shared/robots/queries";
import type { OwnedRobotWithRelations, RemoteConfig } from "../../../shared/robots/records";
import { inputClasses } from "./AddLanRobotModal";
import { CollapsibleSection } from "./CollapsibleSection";
import { findDiscoveredHost } from "./lanRobots";
import { TeleoperatorCalibrationPanel } from "./TeleoperatorCalibrationPanel";
import { toastError, toastSuccess } from "./toasts";

export const CALIBRATION_SECTION_ID = "teleoperator-calibration-section";

const LOG_LEVELS = [
  { label: "Info", value: "info" },
  { label: "Warning", value: "warning" },
  { label: "Error", value: "error" },
] as const;

const saveButton =
  "self-start rounded-lg bg-gradient-to-r from-orange-500 to-yellow-500 px-4 py-2 text-sm font-semibold text-slate-900 transition-opacity hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-50";

function Field({ label, children }: { label: string; children: ReactNode }) {
  return <label className="flex flex-col gap-1.5 text-sm font-medium text-slate-200">{label}{children}</label>;
}

function Pill({ tone, children }: { tone: "green" | "rose" | "amber" | "slate"; children: ReactNode }) {
  const tones = {
    green: "border-green-500/40 bg-green-500/15 text-green-300",
    rose: "border-rose-500/40 bg-rose-500/15 text-rose-300",
    amber: "border-amber-500/40 bg-amber-500/15 text-amber-300",
    slate: "border-slate-500/40 bg-slate-600/30 text-slate-300",
  };
  return <span className={`rounded-full border px-2 py-0.5 text-xs font-semibold ${tones[tone]}`}>{children}</span>;
}

function Switch({ label, description, checked, onChange }: { label: string; description: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <div className="flex items-center gap-4">
      <div className="min-w-0 flex-1">
        <div className="font-medium text-white">{label}</div>
        <div className="text-sm text-slate-400">{description}</div>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        onClick={() => onChange(!checked)}
        className={`relative h-6 w-11 shrink-0 rounded-full transition-colors ${checked ? "bg-green-500" : "bg-slate-600"}`}
      >
        <span className={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-transform ${checked ? "translate-x-5" : "translate-x-0.5"}`} />
      </button>
    </div>
  );
}

type SectionKey = "identity" | "connection" | "advanced" | "control" | "calibration" | "logs";

export function RobotSetupView({ robot, focus }: { robot: OwnedRobotWithRelations; focus: "calibration" | null }) {
  const client = useQueryClient();
  const nickname = robot.nickname ?? "";
  const { data: storedConfig } = useGetRemoteConfig(nickname);
  const discoveryQuery = useLanRobotDiscovery(nickname.length > 0);
  const discovery = discoveryQuery.data;
  // A discovery that failed answered too: the robot was not found on the LAN.
  const lanChecked = discovery !== undefined || discoveryQuery.failureCount > 0 || discoveryQuery.errorUpdateCount > 0;
  const { data: settings } = useDesktopEnvironmentSettings();

  const [draft, setDraft] = useState<RemoteConfig | null>(null);
  const [name, setName] = useState(nickname);
  const [savingConfig, setSavingConfig] = useState(false);
  const [savingName, setSavingName] = useState(false);
  const [savingLevel, setSavingLevel] = useState(false);
  const [open, setOpen] = useState<Record<SectionKey, boolean>>({
    identity: false,
    connection: false,
    advanced: false,
    control: false,
    calibration: focus === "calibration",
    logs: false,
  });
  const toggle = (key: SectionKey) => setOpen((current) => ({ ...current, [key]: !current[key] }));

  useEffect(() => {
    if (storedConfig) setDraft({ ...storedConfig });
  }, [storedConfig]);

  useEffect(() => setName(nickname), [nickname]);

  useEffect(() => {
    if (focus !== "calibration") return;
    setOpen((current) => ({ ...current, calibration: true }));
    const frame = requestAnimationFrame(() => {
      document.getElementById(CALIBRATION_SECTION_ID)?.scrollIntoView({ behavior: "smooth", block: "start" });
    });
    return () => cancelAnimationFrame(frame);
  }, [focus]);

  const edit = (patch: Partial<RemoteConfig>) => setDraft((current) => (current ? { ...current, ...patch } : current));

  const saveConfig = async (successText: string) => {
    if (!draft) return;
    setSavingConfig(true);
    try {
      await writeRemoteConfig(nickname, draft);
      setRemoteConfig(nickname, draft);
      toastSuccess(successText);
    } catch (error) {
      toastError(messageOrFixed(error, "Failed to update remote config."));
    } finally {
      setSavingConfig(false);
    }
  };

  const rename = async () => {
    const next = name.trim();
    if (!robot.id) return void toastError("Unable to update this robot name.");
    if (!next) return void toastError("Robot name cannot be empty.");
    if (next === nickname) return void toastSuccess("Robot name is already up to date.");
    setSavingName(true);
    try {
      await updateOwnedRobotNickname(robot.id, next);
      if (draft) {
        setRemoteConfig(next, draft);
        client.removeQueries({ queryKey: REMOTE_CONFIG_KEY(nickname), exact: true });
      }
      setSelectedOwnedRobot({ ...robot, nickname: next });
      await Promise.all([
        client.invalidateQueries({ queryKey: OWNED_ROBOTS_KEY }),
        client.invalidateQueries({ queryKey: ownedRobotByIdKey(robot.id) }),
      ]);
      toastSuccess("Robot name updated.");
    } catch (error) {
      toastError(messageOrFixed(error, "Failed to update robot name."));
    } finally {
      setSavingName(false);
    }
  };

  const changeLogLevel = async (level: string) => {
    if (!settings) return;
    setSavingLevel(true);
    try {
      await saveDesktopEnvironmentSettings({ environment: settings.environment, teleopLogLevel: level });
      toastSuccess("Teleop log level updated.");
    } catch (error) {
      toastError(messageOrFixed(error, "Failed to update teleop log level."));
    } finally {
      setSavingLevel(false);
    }
  };

  const host = (draft?.remote_ip ?? "").trim() || (storedConfig?.remote_ip ?? "").trim();
  const discovered = findDiscoveredHost(discovery, host);

  return (
    <div className="min-h-0 flex-1 overflow-y-auto p-6" data-testid="robot-setup-view">
      <div className="mx-auto flex max-w-4xl flex-col gap-4">
        <CollapsibleSection icon={Bot} title="Robot identity" description="Keep the robot name friendly and easy to recognize." open={open.identity} onToggle={() => toggle("identity")}>
          <div className="flex items-end gap-3">
            <div className="flex-1">
              <Field label="Robot name">
                <input name="robot-name" className={inputClasses} value={name} disabled={savingName} onChange={(e) => setName(e.target.value)} />
              </Field>
            </div>
            <button type="button" className={saveButton} disabled={savingName || name.trim().length === 0} onClick={() => void rename()}>
              {savingName ? "Saving..." : "Save Name"}
            </button>
          </div>
          <p className="text-sm text-slate-400">Renaming also carries this robot&apos;s local config and calibration references to the new name.</p>
        </CollapsibleSection>

        {draft && (
          <CollapsibleSection icon={Wifi} title="Connection" description="Keep the common network values close at hand." open={open.connection} onToggle={() => toggle("connection")}>
            <div className="flex flex-wrap items-center gap-2 rounded-lg border border-slate-700 bg-slate-900/50 px-4 py-3" data-testid="connection-status">
              <span className="font-mono text-sm text-white">{host || "Robot IP not configured yet"}</span>
              {host &&
                (!lanChecked ? (
                  <Pill tone="slate">Checking LAN...</Pill>
                ) : discovered ? (
                  <>
                    <Pill tone="green">Online</Pill>
                    <Pill tone={discovered.hostRunning !== false ? "green" : "amber"}>
                      {discovered.hostRunning !== false ? "Host running" : "Host stopped"}
                    </Pill>
                  </>
                ) : (
                  <>
                    <Pill tone="rose">Offline</Pill>
                    <Pill tone="slate">Host unknown</Pill>
                  </>
                ))}
            </div>
            <div className="grid grid-cols-1 gap-4 md:grid-cols-3">
              <Field label="Host">
                <input name="remote_ip" className={inputClasses} value={draft.remote_ip} onChange={(e) => edit({ remote_ip: e.target.value })} />
              </Field>
              <Field label="Left Arm Teleop Port">
                <input name="left_arm_port" className={inputClasses} value={draft.left_arm_port} onChange={(e) => edit({ left_arm_port: e.target.value })} />
              </Field>
              <Field label="Right Arm Teleop Port">
                <input name="right_arm_port" className={inputClasses} value={draft.right_arm_port} onChange={(e) => edit({ right_arm_port: e.target.value })} />
              </Field>
            </div>
            <CollapsibleSection nested icon={SlidersHorizontal} title="Advanced" description="Less common values stay tucked away until you need them." open={open.advanced} onToggle={() => toggle("advanced")}>
              <div className="grid grid-cols-1 gap-4 md:grid-cols-3">
                <Field label="SSH Port">
                  <input name="remote_port" className={inputClasses} value={draft.remote_port} onChange={(e) => edit({ remote_port: e.target.value })} />
                </Field>
                <Field label="Keyboard">
                  <input name="keyboard" className={inputClasses} value={draft.keyboard} onChange={(e) => edit({ keyboard: e.target.value })} />
                </Field>
                <Field label="FPS">
                  <input
                    name="fps"
                    type="number"
                    min={0}
                    className={inputClasses}
                    value={draft.fps}
                    onChange={(e) => edit({ fps: e.target.value === "" ? 0 : Math.max(0, Math.trunc(Number(e.target.value)) || 0) })}
                  />
                </Field>
              </div>
            </CollapsibleSection>
            <button type="button" className={saveButton} disabled={savingConfig} onClick={() => void saveConfig("Connection settings updated.")}>
              {savingConfig ? "Saving..." : "Save Connection"}
            </button>
          </CollapsibleSection>
        )}

        {draft && (
          <CollapsibleSection icon={Gamepad2} title="Control settings" description="Choose how control sessions display and save data." open={open.control} onToggle={() => toggle("control")}>
            <Switch
              label="Display live data"
              description="Open the live visualization while controlling, recording, or running a rollout."
              checked={draft.display_data ?? false}
              onChange={(on) => edit({ display_data: on })}
            />
            <Switch
              label="Record rollout data"
              description="Save each rollout as one episode with camera, robot state, and policy action data."
              checked={draft.record_rollout_data ?? true}
              onChange={(on) => edit({ record_rollout_data: on })}
            />
            <button type="button" className={saveButton} disabled={savingConfig} onClick={() => void saveConfig("Control settings updated.")}>
              {savingConfig ? "Saving..." : "Save Control Settings"}
            </button>
          </CollapsibleSection>
        )}

        <div id={CALIBRATION_SECTION_ID} className="scroll-mt-4">
          <CollapsibleSection icon={Wrench} title="Calibration" description="Set up leader arm ports and calibrate the teleoperator." open={open.calibration} onToggle={() => toggle("calibration")}>
            <TeleoperatorCalibrationPanel robot={robot} />
          </CollapsibleSection>
        </div>

        <CollapsibleSection icon={Terminal} title="Logs" description="Control how much teleoperation output is shown for this desktop. Default is warning." open={open.logs} onToggle={() => toggle("logs")}>
          <Field label="Log Level">
            <select
              name="log-level"
              className={inputClasses}
              value={settings?.teleopLogLevel ?? "warning"}
              disabled={!settings || savingLevel}
              onChange={(e) => void changeLogLevel(e.target.value)}
            >
              {LOG_LEVELS.map((level) => (
                <option key={level.value} value={level.value}>
                  {level.label}
                </option>
              ))}
            </select>
          </Field>
        </CollapsibleSection>
      </div>
    </div>
  );
}
