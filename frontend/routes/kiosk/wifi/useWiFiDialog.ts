// The state and steps of the kiosk Wi-Fi dialog: scanning while it is open, joining and
// leaving a network, and the growing list.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  addSavedWiFiSSID,
  connectToWiFi,
  disconnectFromWiFi,
  getCurrentWiFiConnection,
  scanWiFiNetworks,
  type WiFiNetwork,
} from "../../../shared/stores/wifi";
import { LOAD_MORE_DISTANCE_PX, PAGE_SIZE, canConnect, grownVisibleCount, isSecured, mergeNetworks, sortNetworks, wifiErrorText } from "./wifiList";

const RESCAN_AFTER_CHANGE_MS = 3000;

export function useWiFiDialog(isOpen: boolean, onClose: () => void) {
  const [networks, setNetworks] = useState<WiFiNetwork[]>([]);
  const [visible, setVisible] = useState(PAGE_SIZE);
  const [selected, setSelected] = useState<WiFiNetwork | null>(null);
  const [current, setCurrent] = useState<WiFiNetwork | null>(null);
  const [password, setPassword] = useState("");
  const [scanning, setScanning] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const generation = useRef(0);
  const rescanTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The owner passes a new close function on every render; opening is what counts.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  const scan = useCallback(async () => {
    const mine = ++generation.current;
    setScanning(true);
    setError(null);
    try {
      const [list, connection] = await Promise.all([scanWiFiNetworks(), getCurrentWiFiConnection()]);
      if (mine !== generation.current) return;
      setNetworks(mergeNetworks(list ?? []));
      setVisible(PAGE_SIZE);
      setCurrent(connection ?? null);
    } catch (failure) {
      if (mine === generation.current) setError(wifiErrorText(failure, "Failed to scan networks"));
    } finally {
      if (mine === generation.current) setScanning(false);
    }
  }, []);

  const cancelRescan = () => {
    if (rescanTimer.current) clearTimeout(rescanTimer.current);
    rescanTimer.current = null;
  };
  const rescanSoon = () => {
    cancelRescan();
    rescanTimer.current = setTimeout(() => {
      rescanTimer.current = null;
      setSuccess(null);
      void scan();
    }, RESCAN_AFTER_CHANGE_MS);
  };

  useEffect(() => {
    if (!isOpen) return;
    setSelected(null);
    setPassword("");
    setSuccess(null);
    void scan();
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") closeRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      // A scan still under way when the dialog closes is not shown afterwards.
      generation.current++;
      setScanning(false);
      cancelRescan();
    };
  }, [isOpen, scan]);

  const sorted = sortNetworks(networks);
  const shown = sorted.slice(0, visible);
  const selectedSecured = selected ? isSecured(selected.security) : false;
  const selectedIsCurrent = !!selected && !!current && selected.ssid === current.ssid;
  const joinable = canConnect(selected, password);

  const connect = async () => {
    if (!selected || !joinable) return;
    setConnecting(true);
    setError(null);
    setSuccess(null);
    try {
      const text = await connectToWiFi(selected, selectedSecured ? password : "");
      setSuccess(String(text ?? ""));
      addSavedWiFiSSID(selected.ssid);
      setPassword("");
      setSelected(null);
      rescanSoon();
    } catch (failure) {
      setError(wifiErrorText(failure, "Connection failed"));
    } finally {
      setConnecting(false);
    }
  };

  const disconnect = async () => {
    setDisconnecting(true);
    setError(null);
    setSuccess(null);
    try {
      const text = await disconnectFromWiFi();
      setSuccess(String(text ?? ""));
      setCurrent(null);
      rescanSoon();
    } catch (failure) {
      setError(wifiErrorText(failure, "Disconnect failed"));
    } finally {
      setDisconnecting(false);
    }
  };

  /** Shows more of the list when the operator scrolled near its end. */
  const scrolled = (el: { scrollHeight: number; scrollTop: number; clientHeight: number }) => {
    if (scanning) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= LOAD_MORE_DISTANCE_PX && visible < sorted.length) {
      setVisible((v) => grownVisibleCount(v, sorted.length));
    }
  };

  const clearSelection = () => {
    setSelected(null);
    setPassword("");
    setError(null);
  };
  const select = (network: WiFiNetwork) => {
    setSelected(network);
    setPassword("");
    setError(null);
    setSuccess(null);
  };

  return {
    networks, shown, sorted, visible, selected, selectedSecured, selectedIsCurrent, joinable, current, password, setPassword,
    scanning, connecting, disconnecting, error, success, scan, connect, disconnect, scrolled, select, clearSelection,
  };
}
