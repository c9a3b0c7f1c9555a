import { useState, type ComponentType } from "react";
import { ArrowLeft, Bot, CirclePlay, Database, Gamepad2, SlidersHorizontal } from "lucide-react";
import { LinkButton } from "../../../shared/components/LinkButton";
import { Spinner } from "../../../shared/components/Spinner";
import { HeldRunCard } from "../../../shared/remoteControl/HeldRunCard";
import { RemoteControlType } from "../../../shared/remoteRobotState";
import {
  setRobotWorkspaceContent,
  useGetRemoteConfig,
  useLanRobotDiscovery,
  useRobotWorkspaceContent,
  useSelectedOwnedRobot,
} from "../../../shared/robots/queries";
import type { OwnedRobotWithRelations, RobotWorkspaceContent } from "../../../shared/robots/records";
import { findDiscoveredHost } from "./lanRobots";
import { RobotBatteryBadge } from "./RobotBatteryBadge";
import { DatasetReplayPanel } from "./DatasetReplayPanel";
import { RobotSetupView } from "./RobotSetupView";
import { RolloutModelsPanel } from "./RolloutModelsPanel";
import { TeleopControlTab } from "./TeleopControlPanel";

export function WorkspaceTabButton({
  label,
  icon: Icon,
  tabKey,
  current,
}: {
  label: string;
  icon: ComponentType<{ className?: string }>;
  tabKey: RobotWorkspaceContent;
  current: RobotWorkspaceContent;
}) {
  const active = current === tabKey;
  return (
    <button
      type="button"
      aria-pressed={active}
      onClick={() => setRobotWorkspaceContent(tabKey)}
      className={`inline-flex items-center gap-2 rounded-lg px-4 py-2 text-sm font-semibold transition-colors ${
        active
          ? "bg-gradient-to-r from-orange-500 to-yellow-500 text-slate-900 shadow"
          : "bg-slate-800 text-slate-300 hover:bg-slate-700 hover:text-white"
      }`}
    >
      <Icon className="h-4 w-4" />
      {label}
    </button>
  );
}

const TABS = [
  { label: "Teleoperation", icon: Gamepad2, key: "teleoperate" },
  { label: "Record Data", icon: Database, key: "recording" },
  { label: "Replay", icon: CirclePlay, key: "replay" },
  { label: "Rollout", icon: Bot, key: "rollout" },
] as const;

export function robotDisplayName(robot: OwnedRobotWithRelations): string {
  return robot.nickname || robot.robot?.name || "Robot";
}

export function RobotWorkspaceNav({ robot, current }: { robot: OwnedRobotWithRelations; current: RobotWorkspaceContent }) {
  const nickname = robot.nickname ?? "";
  const { data: config } = useGetRemoteConfig(nickname);
  const { data: discovery } = useLanRobotDiscovery(nickname.length > 0);
  const host = findDiscoveredHost(discovery, config?.remote_ip);
  return (
    <nav className="flex flex-wrap items-center gap-2 border-b border-slate-700 bg-slate-850 px-6 py-3">
      <LinkButton href="/desktop/robot" className="inline-flex items-center gap-2 rounded-lg px-3 py-2 text-sm font-semibold text-slate-300 hover:bg-slate-700 hover:text-white">
        <ArrowLeft className="h-4 w-4" />
        Back
      </LinkButton>
      <div className="mx-1 h-6 w-px bg-slate-700" />
      {TABS.map((tab) => (
        <WorkspaceTabButton key={tab.key} label={tab.label} icon={tab.icon} tabKey={tab.key} current={current} />
      ))}
      <div className="flex-1" />
      {host && <RobotBatteryBadge batteryData={host.batteryData} robotName={robotDisplayName(robot)} variant="navbar" />}
      <WorkspaceTabButton label="Setup" icon={SlidersHorizontal} tabKey="config" current={current} />
    </nav>
  );
}

type ControlTab = "teleoperate" | "recording" | "replay" | "rollout";

// The run each tab shows itself (the rollout tab in its model's panel, or before a model is
// picked, in its own card).
const TAB_RUNS: Record<ControlTab, RemoteControlType> = {
  teleoperate: RemoteControlType.TELEOP,
  recording: RemoteControlType.RECORDING,
  replay: RemoteControlType.REPLAY,
  rollout: RemoteControlType.ROLLOUT,
};

function controlPanel(robot: OwnedRobotWithRelations, tab: ControlTab, shown: boolean) {
  switch (tab) {
    case "recording":
      return <TeleopControlTab ownedRobot={robot} mode="recording" />;
    case "replay":
      return <DatasetReplayPanel ownedRobot={robot} shown={shown} />;
    case "rollout":
      return <RolloutModelsPanel ownedRobot={robot} shown={shown} />;
    default:
      return <TeleopControlTab ownedRobot={robot} mode="teleoperation" />;
  }
}

/** Each control tab has its own panel, mounted at its first visit and kept while the robot is
 * shown: a run under way keeps its listeners, its timer and its Stop when the operator looks at
 * another tab or at the setup view. */
export function RobotControlContent({ robot, content }: { robot: OwnedRobotWithRelations; content: RobotWorkspaceContent }) {
  const shown: ControlTab | null = content === "config" || content === "calibration" ? null : content;
  const [opened, setOpened] = useState<ControlTab[]>(shown ? [shown] : []);
  if (shown && !opened.includes(shown)) setOpened([...opened, shown]);
  return (
    <>
      {TABS.filter((tab) => opened.includes(tab.key)).map((tab) => (
        <div
          key={tab.key}
          data-testid="workspace-tab-panel"
          data-tab={tab.key}
          className={tab.key === shown ? "flex min-h-0 flex-1 flex-col" : "hidden"}
        >
          {controlPanel(robot, tab.key, tab.key === shown)}
        </div>
      ))}
    </>
  );
}

export function RobotWorkspace() {
  const { data: robot } = useSelectedOwnedRobot();
  const content = useRobotWorkspaceContent();
  if (!robot) {
    return (
      <div className="flex h-40 items-center justify-center">
        <Spinner color="yellow" width="w-6" height="h-6" />
      </div>
    );
  }
  const isSetup = content === "config" || content === "calibration";
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="robot-workspace" data-robot-id={robot.id}>
      <RobotWorkspaceNav robot={robot} current={content} />
      <HeldRunCard storedNickname={robot.nickname} except={isSetup ? null : TAB_RUNS[content as ControlTab]} />
      {/* Keyed by robot (each sibling its own key): no panel of one robot carries its state over to another. */}
      {isSetup && <RobotSetupView key={`setup:${robot.id}`} robot={robot} focus={content === "calibration" ? "calibration" : null} />}
      <RobotControlContent key={`tabs:${robot.id}`} robot={robot} content={content} />
    </div>
  );
}
