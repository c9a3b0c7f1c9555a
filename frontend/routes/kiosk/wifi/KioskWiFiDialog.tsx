import type { MouseEvent } from "react";
import { createPortal } from "react-dom";
import { AlertTriangle, CheckCircle2, Lock, LockOpen, Wifi, X } from "lucide-react";
import { Spinner } from "../../../shared/components/Spinner";
import type { SystemInfo } from "../../../shared/battery";
import { isSecured, signalBars } from "./wifiList";
import { useWiFiDialog } from "./useWiFiDialog";

export function SignalBars({ strength }: { strength: number }) {
  const { lit, colour } = signalBars(strength);
  return (
    <span className="flex items-end gap-0.5" aria-label={`Signal ${strength}%`} role="img">
      {[0, 1, 2, 3].map((i) => (
        <span key={i} className={`w-1.5 rounded-sm ${i < lit ? colour : "bg-slate-600"}`} style={{ height: `${6 + i * 4}px` }} />
      ))}
    </span>
  );
}

export interface KioskWiFiDialogProps {
  isOpen: boolean;
  onClose: () => void;
  systemInfo: SystemInfo;
}

export function KioskWiFiDialog({ isOpen, onClose, systemInfo }: KioskWiFiDialogProps) {
  const {
    networks, shown, sorted, visible, selected, selectedSecured, selectedIsCurrent, joinable, current, password, setPassword,
    scanning, connecting, disconnecting, error, success, scan, connect, disconnect, scrolled, select, clearSelection,
  } = useWiFiDialog(isOpen, onClose);
  if (!isOpen) return null;

  const onBackdrop = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };

  return createPortal(
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/60 p-4 backdrop-blur-sm" onClick={onBackdrop}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Wi-Fi"
        className="flex max-h-[min(46rem,calc(100vh-2rem))] w-full max-w-3xl flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-850 p-6 shadow-2xl"
      >
        <div className="flex items-start justify-between">
          <div className="flex items-center gap-3">
            <Wifi className="h-7 w-7 text-sky-400" />
            <div>
              <h2 className="text-2xl font-bold text-white">Wi-Fi</h2>
              <p className="font-mono text-sm text-slate-400">{systemInfo.ipAddress || "Disconnected"}</p>
            </div>
          </div>
          <button type="button" aria-label="Close Wi-Fi settings" onClick={onClose} className="rounded-lg p-3 text-slate-300 hover:bg-white/10">
            <X className="h-6 w-6" />
          </button>
        </div>

        {error && (
          <div className="flex items-start gap-2 rounded-lg border border-red-500/40 bg-red-500/15 p-3 text-red-200">
            <AlertTriangle className="mt-0.5 h-5 w-5 shrink-0" />
            <span>{error}</span>
          </div>
        )}
        {success && (
          <div className="flex items-start gap-2 rounded-lg border border-green-500/40 bg-green-500/15 p-3 text-green-200">
            <CheckCircle2 className="mt-0.5 h-5 w-5 shrink-0" />
            <span>{success}</span>
          </div>
        )}

        {current && (
          <div className="flex items-center justify-between rounded-lg border border-green-500/40 bg-green-500/10 p-4">
            <div className="flex items-center gap-3">
              <span className="h-3 w-3 animate-pulse rounded-full bg-green-400" />
              <div>
                <p className="font-semibold text-white">Connected to {current.ssid}</p>
                <p className="flex items-center gap-2 text-sm text-slate-300">
                  Signal: {current.signal_strength}%{current.signal_strength > 0 && <SignalBars strength={current.signal_strength} />}
                </p>
              </div>
            </div>
            <button
              type="button"
              onClick={disconnect}
              disabled={disconnecting}
              className="flex items-center gap-2 rounded-lg bg-red-600 px-5 py-3 font-semibold text-white hover:bg-red-500 disabled:opacity-60"
            >
              {disconnecting ? (<><Spinner /> Disconnecting...</>) : "Disconnect"}
            </button>
          </div>
        )}

        <div className="flex items-center justify-between">
          <p className="text-slate-300">{networks.length} {networks.length === 1 ? "network found" : "networks found"}</p>
          <button
            type="button"
            onClick={() => void scan()}
            disabled={scanning}
            className="flex items-center gap-2 rounded-lg bg-blue-600 px-5 py-3 font-semibold text-white hover:bg-blue-500 disabled:opacity-60"
          >
            {scanning ? (<><Spinner /> Scanning...</>) : "Refresh"}
          </button>
        </div>

        {selected && !selectedIsCurrent && (
          <div className="flex flex-col gap-3 rounded-lg border border-blue-500/40 bg-blue-500/10 p-4">
            <p className="font-semibold text-white">Connect to "{selected.ssid}"</p>
            {selectedSecured ? (
              <label className="flex flex-col gap-1 text-sm text-slate-300">
                Password
                <input
                  type="password"
                  name="wifi-password"
                  value={password}
                  placeholder="Enter WiFi password"
                  disabled={connecting}
                  onChange={(e) => setPassword(e.target.value)}
                  onKeyDown={(event) => event.key === "Enter" && void connect()}
                  className="rounded-lg border border-slate-600 bg-slate-900 px-4 py-3 text-base text-white"
                />
              </label>
            ) : (
              <p className="text-sm text-slate-300">This is an open network (no password required)</p>
            )}
            <div className="flex gap-3">
              <button
                type="button"
                onClick={connect}
                disabled={connecting || !joinable}
                className="flex items-center gap-2 rounded-lg bg-green-600 px-5 py-3 font-semibold text-white hover:bg-green-500 disabled:opacity-60"
              >
                {connecting ? (<><Spinner /> Connecting...</>) : "Connect"}
              </button>
              <button
                type="button"
                onClick={clearSelection}
                className="rounded-lg border border-slate-600 px-5 py-3 text-slate-200 hover:bg-slate-700"
              >
                Clear
              </button>
            </div>
          </div>
        )}

        <div className="wifi-network-list min-h-0 flex-1 overflow-y-auto pr-1" onScroll={(event) => scrolled(event.currentTarget)} data-testid="wifi-network-list">
          {shown.length === 0 ? (
            scanning ? (
              <div className="flex items-center justify-center gap-3 py-10 text-slate-300">
                <Spinner /> Looking for nearby networks…
              </div>
            ) : (
              <p className="py-10 text-center text-slate-400">No networks found. Refresh to scan again.</p>
            )
          ) : (
            <ul className="flex flex-col gap-2">
              {shown.map((network) => {
                const isCurrent = current?.ssid === network.ssid;
                const isSelected = selected?.ssid === network.ssid;
                const secured = isSecured(network.security);
                return (
                  <li key={network.ssid}>
                    <button
                      type="button"
                      data-ssid={network.ssid}
                      onClick={() => !isCurrent && select(network)}
                      className={`flex w-full items-center justify-between rounded-lg border px-4 py-4 text-left ${
                        isCurrent
                          ? "border-green-500/40 bg-green-500/10"
                          : isSelected
                            ? "border-blue-500/50 bg-blue-500/15"
                            : "border-slate-700 bg-slate-800/60 hover:bg-slate-700/60"
                      }`}
                    >
                      <span className="flex items-center gap-3">
                        {isCurrent && <span className="h-2.5 w-2.5 animate-pulse rounded-full bg-green-400" />}
                        {secured ? <Lock className="h-5 w-5 text-amber-400" /> : <LockOpen className="h-5 w-5 text-green-400" />}
                        <span>
                          <span className="flex items-center gap-2 font-bold text-white">
                            {network.ssid}
                            {isCurrent && <span className="rounded-full bg-green-500/20 px-2 py-0.5 text-xs text-green-300">Connected</span>}
                          </span>
                          <span className="block text-sm text-slate-400">{network.security}</span>
                        </span>
                      </span>
                      <span className="flex items-center gap-2 text-slate-300">
                        <SignalBars strength={network.signal_strength} />
                        {network.signal_strength}%
                      </span>
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          {!scanning && visible < sorted.length && (
            <p className="py-3 text-center text-sm text-slate-400">
              Showing {shown.length} of {sorted.length}. Scroll to load more.
            </p>
          )}
        </div>
      </div>
    </div>,
    document.body,
  );
}
