import { useMemo, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Compass, Info, Network } from "lucide-react";
import { messageOrFixed } from "../../../shared/errors";
import { Spinner } from "../../../shared/components/Spinner";
import { OWNED_ROBOTS_KEY } from "../../../shared/query/keys";
import { deleteOwnedRobot, useGetOwnedRobots } from "../../../shared/robots/queries";
import type { OwnedRobotWithRelations } from "../../../shared/robots/records";
import { AddLanRobotModal } from "./AddLanRobotModal";
import { DiscoverRobotsModal } from "./DiscoverRobotsModal";
import { OwnedRobotCard, type RobotListEntry } from "./OwnedRobotCard";
import { SetupGuideModal } from "./SetupGuideModal";
import { toastError, toastSuccess } from "./toasts";

export function toListEntry(robot: OwnedRobotWithRelations): RobotListEntry {
  return {
    id: robot.id,
    name: robot.robot?.name || "Robot",
    nickname: robot.nickname || "",
    robotType: robot.robot?.robot_type || "Unknown",
  };
}

const discoverButton =
  "inline-flex items-center gap-2 rounded-lg bg-green-600 px-4 py-2 text-sm font-semibold text-white transition-colors hover:bg-green-500";
const addButton =
  "inline-flex items-center gap-2 rounded-lg bg-amber-500 px-4 py-2 text-sm font-semibold text-slate-900 transition-colors hover:bg-amber-400";

export function RobotsListView() {
  const client = useQueryClient();
  const { data: robots, isPending } = useGetOwnedRobots();
  const [dialog, setDialog] = useState<"guide" | "discover" | "add" | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const entries = useMemo(() => (robots ?? []).map(toListEntry), [robots]);
  const nicknames = useMemo(() => entries.map((entry) => entry.nickname).filter(Boolean), [entries]);
  const closeDialog = () => setDialog(null);

  const remove = async (entry: RobotListEntry) => {
    if (!entry.id) {
      toastError("Unable to remove this robot.");
      return;
    }
    setRemoving(entry.id);
    try {
      await deleteOwnedRobot(String(entry.id));
      await client.invalidateQueries({ queryKey: OWNED_ROBOTS_KEY });
      toastSuccess(`Removed ${entry.name} from this desktop.`);
    } catch (error) {
      toastError(messageOrFixed(error, "Failed to remove robot."));
    } finally {
      setRemoving(null);
    }
  };

  return (
    <div className="flex flex-col gap-6 p-8">
      <div>
        <h1 className="text-2xl font-bold text-white">Robots</h1>
        <p className="mt-1 text-slate-400">Manage the robots configured on this desktop for LAN teleoperation.</p>
      </div>

      <section className="rounded-xl border border-slate-700 bg-slate-800/80 p-5 shadow-lg">
        <div className="flex items-start gap-3">
          <div className="rounded-lg bg-sky-500/15 p-2 text-sky-300">
            <Network className="h-5 w-5" aria-hidden="true" />
          </div>
          <div>
            <h2 className="font-semibold text-white">LAN Teleop Connection</h2>
            <p className="mt-1 text-sm text-slate-400">
              Discover a robot on your network or add it directly with its LAN address, then open Manage Robot to
              calibrate and teleoperate it. Kiosk keeps the cloud pairing flow, but desktop stays LAN-first.
            </p>
          </div>
        </div>
        <div className="mt-4 flex flex-wrap items-center gap-3">
          <button
            type="button"
            onClick={() => setDialog("guide")}
            className="inline-flex items-center gap-2 rounded-lg border border-slate-600 px-4 py-2 text-sm font-semibold text-slate-200 transition-colors hover:bg-slate-700"
          >
            <Info className="h-4 w-4" aria-hidden="true" />
            How Setup Works
          </button>
          <div className="ml-auto flex gap-3">
            <button type="button" onClick={() => setDialog("discover")} className={discoverButton}>
              <Compass className="h-4 w-4" aria-hidden="true" />
              Discover
            </button>
            <button type="button" onClick={() => setDialog("add")} className={addButton}>
              <Network className="h-4 w-4" aria-hidden="true" />
              Add Manually
            </button>
          </div>
        </div>
      </section>

      {isPending ? (
        <div className="flex items-center justify-center gap-3 py-12 text-slate-300">
          <Spinner color="yellow" />
          Loading robots...
        </div>
      ) : entries.length === 0 ? (
        <div className="flex flex-col items-center gap-4 rounded-xl border border-dashed border-slate-600 p-10 text-center">
          <p className="max-w-xl text-slate-300">
            No LAN robots added yet. Add a robot on this desktop, save its LAN address, and you can teleoperate it here.
          </p>
          <div className="flex gap-3">
            <button type="button" onClick={() => setDialog("discover")} className={discoverButton}>
              <Compass className="h-4 w-4" aria-hidden="true" />
              Discover Robots
            </button>
            <button type="button" onClick={() => setDialog("add")} className={addButton}>
              <Network className="h-4 w-4" aria-hidden="true" />
              Add Manually
            </button>
          </div>
        </div>
      ) : (
        <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 2xl:grid-cols-3">
          {entries.map((entry) => (
            <OwnedRobotCard key={entry.id} entry={entry} removing={removing === entry.id} onRemove={remove} />
          ))}
        </div>
      )}

      <SetupGuideModal isOpen={dialog === "guide"} onClose={closeDialog} />
      <DiscoverRobotsModal isOpen={dialog === "discover"} onClose={closeDialog} ownedRobots={robots ?? []} />
      <AddLanRobotModal isOpen={dialog === "add"} onClose={closeDialog} existingNicknames={nicknames} />
    </div>
  );
}
