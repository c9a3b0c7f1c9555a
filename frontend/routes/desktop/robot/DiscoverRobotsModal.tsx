import { useCallback, useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Radar, RefreshCw } from "lucide-react";
import { messageOrFixed, messageOrText } from "../../../shared/errors";
import { GeneralModal } from "../../../shared/components/GeneralModal";
import { Spinner } from "../../../shared/components/Spinner";
import { OWNED_ROBOTS_KEY } from "../../../shared/query/keys";
import { sameNickname } from "../../../shared/robots/nicknames";
import { discoverLanRobots, readRemoteConfig, setRemoteConfig, writeRemoteConfig } from "../../../shared/robots/queries";
import type { DiscoveredLanRobotHost, LanRobotDiscoveryResult, OwnedRobotWithRelations } from "../../../shared/robots/records";
import { addLanRobot, discoveryNetworkText, suggestLanRobotNickname } from "./lanRobots";
import { toastError, toastSuccess } from "./toasts";

function HostRow({ host, adding, disabled, onAdd }: { host: DiscoveredLanRobotHost; adding: boolean; disabled: boolean; onAdd: () => void }) {
  const running = host.hostRunning !== false;
  return (
    <li className="flex items-center gap-4 rounded-lg border border-slate-700 bg-slate-900/60 p-4" data-testid="discovered-host">
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate font-semibold text-white">{host.robotName || host.ipAddress}</span>
          <span
            className={`rounded-full border px-2 py-0.5 text-xs font-semibold ${
              running ? "border-green-500/40 bg-green-500/15 text-green-300" : "border-amber-500/40 bg-amber-500/15 text-amber-300"
            }`}
          >
            {running ? "Running" : "Stopped"}
          </span>
        </div>
        <p className="mt-1 text-sm text-slate-300">
          {host.nickname ? `@${host.nickname} on ` : ""}
          {host.ipAddress} with ZMQ cmd {host.commandPort} and obs {host.observationPort}.
        </p>
        <p className="mt-0.5 text-xs text-slate-400">
          {running
            ? "Robot host is running and ready for LAN control."
            : "Robot host is stopped right now, but you can still save this LAN address."}
        </p>
      </div>
      <button
        type="button"
        onClick={onAdd}
        disabled={disabled}
        className="shrink-0 rounded-lg bg-green-600 px-4 py-2 text-sm font-semibold text-white transition-colors hover:bg-green-500 disabled:cursor-not-allowed disabled:opacity-50"
      >
        {adding ? "Adding..." : "Add Robot"}
      </button>
    </li>
  );
}

export function DiscoverRobotsModal({
  isOpen,
  onClose,
  ownedRobots,
}: {
  isOpen: boolean;
  onClose: () => void;
  ownedRobots: readonly OwnedRobotWithRelations[];
}) {
  const client = useQueryClient();
  const [result, setResult] = useState<LanRobotDiscoveryResult | null>(null);
  const [scanning, setScanning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [adding, setAdding] = useState<string | null>(null);
  const openRef = useRef(isOpen);
  openRef.current = isOpen;

  const scan = useCallback(async () => {
    setScanning(true);
    setFailure(null);
    try {
      const found = await discoverLanRobots();
      if (openRef.current) setResult(found);
    } catch (error) {
      toastError(messageOrFixed(error, "Failed to scan the local network."));
      setResult(null);
      if (openRef.current) setFailure(messageOrText(error));
    } finally {
      setScanning(false);
    }
  }, []);

  useEffect(() => {
    if (isOpen) {
      void scan();
      return;
    }
    setResult(null);
    setScanning(false);
    setFailure(null);
    setAdding(null);
  }, [isOpen, scan]);

  const close = () => {
    if (!scanning) onClose();
  };

  const addHost = async (host: DiscoveredLanRobotHost) => {
    const address = host.ipAddress.trim();
    setAdding(address);
    try {
      const suggested = suggestLanRobotNickname(address);
      const match = ownedRobots.find((robot) => robot.nickname && sameNickname(robot.nickname, suggested));
      if (match?.nickname) {
        const config = await readRemoteConfig(match.nickname);
        const stored = (config.remote_ip ?? "").trim();
        if (stored === "" || stored === address) {
          const connected = { ...config, remote_ip: address };
          if (stored === "") await writeRemoteConfig(match.nickname, connected);
          setRemoteConfig(match.nickname, connected);
          toastSuccess(`Connected ${match.nickname} to ${address}.`);
          onClose();
          return;
        }
      }
      const nickname = suggestLanRobotNickname(
        address,
        ownedRobots.map((robot) => robot.nickname ?? ""),
      );
      await addLanRobot({ nickname, host: address, leftArmPort: "", rightArmPort: "" });
      await client.invalidateQueries({ queryKey: OWNED_ROBOTS_KEY });
      toastSuccess(`Added ${nickname} from ${address}.`);
      onClose();
    } catch (error) {
      toastError(messageOrFixed(error, "Failed to add LAN robot."));
    } finally {
      setAdding(null);
    }
  };

  const hosts = result?.hosts ?? [];
  return (
    <GeneralModal isOpen={isOpen} onClose={close} title="Discover Robots on This LAN" size="lg">
      <p className="text-sm text-slate-300">
        Discovery sends the Tandrell LAN broadcast and waits for kiosk devices on your local network to reply. A robot can
        show up here even if its host process is currently stopped.
      </p>
      <div className="flex items-center gap-4 rounded-lg border border-slate-700 bg-slate-900/60 p-4">
        <Radar className="h-5 w-5 shrink-0 text-green-400" aria-hidden="true" />
        <div className="min-w-0 flex-1">
          <div className="text-xs font-semibold uppercase tracking-wide text-slate-400">Current Network</div>
          <div className="text-sm text-white" data-testid="discovery-network">
            {discoveryNetworkText(result, scanning, failure)}
          </div>
        </div>
        <button
          type="button"
          onClick={() => void scan()}
          disabled={scanning}
          className="inline-flex shrink-0 items-center gap-2 rounded-lg border border-slate-600 px-3 py-2 text-sm font-semibold text-slate-200 transition-colors hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-60"
        >
          {scanning ? (
            <>
              <Spinner width="w-4" height="h-4" />
              Scanning...
            </>
          ) : (
            <>
              <RefreshCw className="h-4 w-4" aria-hidden="true" />
              Scan Again
            </>
          )}
        </button>
      </div>
      {scanning ? (
        <div className="flex items-center justify-center gap-3 py-8 text-sm text-slate-300">
          <Spinner color="green" />
          Searching your LAN for reachable robots...
        </div>
      ) : hosts.length === 0 ? (
        <div className="rounded-lg border border-dashed border-slate-600 p-6 text-center">
          <p className="font-semibold text-white">No robots were detected on this scan.</p>
          <p className="mt-1 text-sm text-slate-400">
            {result?.message || failure || "You can still add the robot manually if you already know its LAN IP address."}
          </p>
        </div>
      ) : (
        <ul className="flex flex-col gap-3">
          {hosts.map((host) => (
            <HostRow
              key={host.ipAddress}
              host={host}
              adding={adding === host.ipAddress.trim()}
              disabled={adding !== null}
              onAdd={() => void addHost(host)}
            />
          ))}
        </ul>
      )}
    </GeneralModal>
  );
}
