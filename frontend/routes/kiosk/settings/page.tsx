import { useEffect, useState, type ReactNode } from "react";
import { Eye, EyeOff, Save, X } from "lucide-react";
import { isInShell } from "../../../shared/bridge";
import { invokeCommand } from "../../../shared/commands";
import { useGetSystemInfo } from "../../../shared/battery";
import { LinkButton } from "../../../shared/components/LinkButton";
import { Spinner } from "../../../shared/components/Spinner";
import { notify, toastSuccessDefaults } from "../../../shared/notifications";
import {
  DEFAULT_ACCESS_POINT_SSID,
  saveAccessPointCredentials,
  setAccessPointEnabled,
  setAccessPointPassword,
  setAccessPointSSID,
  useGetAccessPointEnabled,
  useGetAccessPointPassword,
  useGetAccessPointSSID,
} from "../../../shared/stores/accessPoint";
import { getSavedWiFiSSIDs } from "../../../shared/stores/wifi";
import { useSystemInfoPoll } from "../systemInfo";
import { accessPointProblem, generatePassword, isUsableUserName } from "./password";

const SETTINGS_POLL_MS = 5000;
const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
// Plain toasts: the area's own look and timing.
const plainError = (text: string) => notify("error", text);
const plainSuccess = (text: string) => notify("success", text);

function SettingsCard({ title, subtitle, children }: { title: string; subtitle: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-800/70 p-6">
      <div>
        <h2 className="text-xl font-bold text-white">{title}</h2>
        <p className="text-slate-400">{subtitle}</p>
      </div>
      {children}
    </section>
  );
}

const fieldClass = "w-full rounded-lg border border-slate-600 bg-slate-900 px-4 py-3 text-base text-white disabled:opacity-60";

export function KioskSettingsPage() {
  useSystemInfoPoll(SETTINGS_POLL_MS);
  const { data: systemInfo } = useGetSystemInfo();
  const [userName, setUserName] = useState("...");
  const [userLoading, setUserLoading] = useState(false);
  const [editorOpen, setEditorOpen] = useState(false);
  const [password, setPassword] = useState("");
  const [savingPassword, setSavingPassword] = useState(false);
  const enabled = useGetAccessPointEnabled().data ?? false;
  const ssidQuery = useGetAccessPointSSID();
  const apPasswordQuery = useGetAccessPointPassword();
  const ssid = ssidQuery.data ?? DEFAULT_ACCESS_POINT_SSID;
  const apPassword = apPasswordQuery.data ?? "";
  const [switching, setSwitching] = useState(false);
  const [savingAp, setSavingAp] = useState(false);
  const [showApPassword, setShowApPassword] = useState(false);

  useEffect(() => {
    if (!isInShell()) return;
    let active = true;
    setUserLoading(true);
    invokeCommand("get_pi_username")
      .then((name) => active && setUserName(String(name)))
      .catch(() => {
        console.warn("Could not fetch Raspberry Pi username. Using default.");
        if (active) setUserName("unknown");
      })
      .finally(() => active && setUserLoading(false));
    return () => {
      active = false;
    };
  }, []);

  const randomize = () => {
    setPassword(generatePassword());
    setEditorOpen(true);
  };

  const savePassword = async () => {
    if (!password.trim()) return;
    // Without the account's real name the change would go to whichever user the core picks.
    if (!isUsableUserName(userName)) {
      plainError("Failed to save password: the robot's user name could not be read.");
      return;
    }
    setSavingPassword(true);
    try {
      await invokeCommand("set_pi_password", { username: userName, password });
      try {
        await invokeCommand("set_ssh_password_changed_status", { changed: true });
      } catch (error) {
        console.error("Failed to set SSH password changed status:", error);
        throw error;
      }
      plainSuccess("Password updated successfully! Make sure you wrote it down.");
      setEditorOpen(false);
      setPassword("");
    } catch (error) {
      plainError(`Failed to save password: ${errorText(error)}`);
    } finally {
      setSavingPassword(false);
    }
  };

  const saveAccessPoint = async () => {
    const problem = accessPointProblem(ssid, apPassword);
    if (problem) {
      plainError(problem);
      return;
    }
    setSavingAp(true);
    try {
      await saveAccessPointCredentials(ssid, apPassword);
      notify("success", "Access point configured successfully", toastSuccessDefaults);
    } catch (error) {
      plainError(`Failed to save access point values: ${errorText(error)}`);
    } finally {
      setSavingAp(false);
    }
  };

  const switchMode = async (toAccessPoint: boolean) => {
    if (toAccessPoint) {
      const problem = accessPointProblem(ssid, apPassword);
      if (problem) {
        plainError(problem);
        return;
      }
      setSwitching(true);
      try {
        await saveAccessPointCredentials(ssid, apPassword);
        const result = await invokeCommand("set_access_point", { ssid, password: apPassword });
        if (result) {
          setAccessPointEnabled(true);
          notify("success", "Access Point mode activated successfully", toastSuccessDefaults);
        } else {
          setAccessPointEnabled(false);
          plainError("Failed to set Access Point mode");
        }
      } catch (error) {
        plainError(`Failed to set access point mode: ${errorText(error)}`);
      } finally {
        setSwitching(false);
      }
      return;
    }
    setSwitching(true);
    try {
      const result = await invokeCommand("set_wifi", { ssid: getSavedWiFiSSIDs()[0] ?? "" });
      if (result === "SUCCESS") {
        setAccessPointEnabled(false);
        notify("success", "WiFi mode activated successfully", toastSuccessDefaults);
      } else {
        setAccessPointEnabled(true);
        plainError("Failed to set WiFi mode");
      }
    } catch (error) {
      plainError(`Failed to set WiFi mode: ${errorText(error)}`);
    } finally {
      setSwitching(false);
    }
  };

  return (
    <div className="flex flex-col gap-6 p-8">
      <div>
        <h1 className="text-3xl font-bold text-white">Kiosk Settings</h1>
        <p className="text-slate-400">Manage your robot's configuration and credentials</p>
      </div>

      <SettingsCard title="Robot Credentials" subtitle="Manage your robot's connection credentials">
        <dl className="grid grid-cols-[10rem_1fr] gap-y-3 text-slate-200">
          <dt className="text-slate-400">IP Address</dt>
          <dd className="font-mono" data-testid="settings-ip">{systemInfo.ipAddress}</dd>
          <dt className="text-slate-400">Username</dt>
          <dd className="font-mono" data-testid="settings-username">{userLoading ? "Loading…" : userName}</dd>
        </dl>
        <div className="flex flex-col gap-3">
          <div className="flex items-center gap-4">
            <span className="text-slate-400">Password</span>
            {!editorOpen && (
              <button type="button" onClick={randomize} className="rounded-lg bg-blue-600 px-5 py-3 font-semibold text-white hover:bg-blue-500">
                Set New Password
              </button>
            )}
          </div>
          {!editorOpen ? (
            <p className="text-sm text-slate-400">Click "Set New Password" to generate or enter a new password for SSH access.</p>
          ) : (
            <>
              <div className="flex flex-wrap gap-3">
                <input
                  type="text"
                  name="ssh-password"
                  autoComplete="off"
                  value={password}
                  disabled={savingPassword}
                  placeholder="Enter new password (min 8 characters)"
                  onChange={(e) => setPassword(e.target.value)}
                  className={`${fieldClass} flex-1 font-mono`}
                />
                <button type="button" onClick={randomize} disabled={savingPassword} className="rounded-lg bg-purple-600 px-5 py-3 font-semibold text-white disabled:opacity-60">
                  Randomize
                </button>
                <button
                  type="button"
                  onClick={savePassword}
                  disabled={savingPassword || !password.trim()}
                  className="flex items-center gap-2 rounded-lg bg-green-600 px-5 py-3 font-semibold text-white disabled:opacity-60"
                >
                  <Save className="h-5 w-5" /> {savingPassword ? "Saving..." : "Save Password"}
                </button>
                <button
                  type="button"
                  disabled={savingPassword}
                  onClick={() => {
                    setEditorOpen(false);
                    setPassword("");
                  }}
                  className="flex items-center gap-2 rounded-lg border border-slate-600 px-5 py-3 text-slate-200 disabled:opacity-60"
                >
                  <X className="h-5 w-5" /> Cancel
                </button>
              </div>
              {password && (
                <p className="rounded-lg border border-yellow-500/50 bg-yellow-500/15 p-3 text-yellow-100">
                  <strong>⚠ Important:</strong> Write down this password before saving! It will not be stored anywhere. If you lose it, you can always regenerate it from this page.
                </p>
              )}
            </>
          )}
        </div>
      </SettingsCard>

      <SettingsCard title="Access Point" subtitle="Manage your robot's access point configuration">
        <div className="flex items-center justify-between gap-4">
          <div>
            <p className="flex items-center gap-2 font-semibold text-white">Access Point Mode {switching && <Spinner />}</p>
            <p className="text-sm text-slate-400">
              {enabled ? "Robot will broadcast its own WiFi network" : "Robot will connect to an existing WiFi network"}
            </p>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={enabled}
            aria-label="Access Point Mode"
            disabled={switching}
            onClick={() => void switchMode(!enabled)}
            className={`relative h-10 w-20 rounded-full transition-colors disabled:opacity-60 ${enabled ? "bg-green-500" : "bg-slate-600"}`}
          >
            <span className={`absolute top-1 h-8 w-8 rounded-full bg-white transition-all ${enabled ? "left-11" : "left-1"}`} />
          </button>
        </div>
        <label className="flex flex-col gap-1 text-sm text-slate-300">
          {enabled ? "Access Point SSID" : "WiFi Network SSID"}
          <input
            type="text"
            name="ap-ssid"
            value={ssid}
            disabled={savingAp}
            placeholder={enabled ? "Enter access point name" : "Enter WiFi network name"}
            onChange={(e) => setAccessPointSSID(e.target.value)}
            className={fieldClass}
          />
        </label>
        <label className="flex flex-col gap-1 text-sm text-slate-300">
          {enabled ? "Access Point Password" : "WiFi Password"}
          <span className="flex gap-2">
            <input
              type={showApPassword ? "text" : "password"}
              name="ap-password"
              value={apPassword}
              disabled={savingAp}
              placeholder={enabled ? "Enter access point password" : "Enter WiFi password"}
              onChange={(e) => setAccessPointPassword(e.target.value)}
              className={fieldClass}
            />
            <button
              type="button"
              aria-label={showApPassword ? "Hide password" : "Show password"}
              onClick={() => setShowApPassword((v) => !v)}
              className="rounded-lg border border-slate-600 px-4 text-slate-200"
            >
              {showApPassword ? <EyeOff className="h-5 w-5" /> : <Eye className="h-5 w-5" />}
            </button>
          </span>
        </label>
        <button
          type="button"
          onClick={saveAccessPoint}
          disabled={!ssid || !apPassword || switching || savingAp}
          className="flex items-center justify-center gap-2 self-start rounded-lg bg-green-600 px-5 py-3 font-semibold text-white disabled:opacity-60"
        >
          {savingAp ? (<><Spinner /> Saving...</>) : (<><Save className="h-5 w-5" /> Save Access Point</>)}
        </button>
      </SettingsCard>

      <SettingsCard title="Developer Settings" subtitle="Choose which Halvex environment this kiosk should use for cloud registration and websocket relay.">
        <LinkButton href="/kiosk/settings/developer" className="self-start rounded-lg bg-slate-700 px-5 py-3 font-semibold text-white hover:bg-slate-600">
          Open Developer Settings
        </LinkButton>
      </SettingsCard>
      <SettingsCard title="Logs" subtitle="View recent kiosk logs for debugging.">
        <LinkButton href="/kiosk/settings/logs" className="self-start rounded-lg bg-slate-700 px-5 py-3 font-semibold text-white hover:bg-slate-600">
          Open Logs
        </LinkButton>
      </SettingsCard>
      <SettingsCard title="Kiosk Updates" subtitle="Repair the robot runtime or pull the latest kiosk code and run the full setup.">
        <LinkButton href="/kiosk/setup" className="self-start rounded-lg bg-amber-600 px-5 py-3 font-semibold text-white hover:bg-amber-500">
          Open Kiosk Update
        </LinkButton>
      </SettingsCard>
    </div>
  );
}

export default KioskSettingsPage;
