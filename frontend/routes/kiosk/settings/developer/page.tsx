import { useCallback, useEffect, useRef, useState } from "react";
import { Check, GitBranch, Globe } from "lucide-react";
import { Spinner } from "../../../../shared/components/Spinner";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "../../../../shared/notifications";
import {
  DEFAULT_LOCAL_API_URL,
  DEFAULT_LOCAL_APP_URL,
  ENVIRONMENT_OPTIONS,
  previewKioskEnvironment,
  saveKioskEnvironmentSettings,
  useKioskEnvironmentSettings,
  type KioskEnvironment,
  type KioskEnvironmentSettings,
} from "../kioskEnvironment";
import { SettingsSubPageHeader } from "../SettingsSubPageHeader";

const TYPING_SAVE_MS = 500;
const withoutScheme = (url: string) => url.replace(/^https?:\/\//, "");

export function KioskDeveloperSettingsPage() {
  const query = useKioskEnvironmentSettings();
  const [environment, setEnvironment] = useState<KioskEnvironment>("local");
  const [appField, setAppField] = useState(DEFAULT_LOCAL_APP_URL);
  const [apiField, setApiField] = useState(DEFAULT_LOCAL_API_URL);
  const [preview, setPreview] = useState<KioskEnvironmentSettings | null>(null);
  const [saving, setSaving] = useState(false);
  const [hydrated, setHydrated] = useState(false);
  const latest = useRef({ environment, appField, apiField, hydrated, stored: query.data });
  latest.current = { environment, appField, apiField, hydrated, stored: query.data };
  const touched = useRef(false);

  useEffect(() => {
    if (!query.data) return;
    if (!hydrated) {
      setEnvironment(query.data.environment);
      setAppField(query.data.customAppBaseUrl);
      setApiField(query.data.customApiBaseUrl);
      setHydrated(true);
    }
    setPreview(query.data);
  }, [query.data, hydrated]);

  useEffect(() => {
    if (!hydrated || !touched.current) return;
    setPreview(previewKioskEnvironment(environment, appField, apiField));
  }, [environment, appField, apiField, hydrated]);

  const save = useCallback(async (env: KioskEnvironment, app: string, api: string, withToast: boolean) => {
    setSaving(true);
    try {
      const saved = await saveKioskEnvironmentSettings(env, app, api);
      setPreview(saved);
      setEnvironment(saved.environment);
      setAppField(saved.customAppBaseUrl);
      setApiField(saved.customApiBaseUrl);
      if (withToast) {
        notify(
          "success",
          <span className="flex items-start gap-2">
            <Check className="h-5 w-5" />
            <span>
              <strong>Environment updated</strong>
              <br />
              Pairing state and websocket credentials will now follow <strong>{saved.displayName}</strong>.
            </span>
          </span>,
          toastSuccessDefaults,
        );
      }
    } catch (error) {
      console.error("Failed to save kiosk environment settings:", error);
      notify(
        "error",
        <span>
          <strong>Could not save developer settings</strong>
          <br />
          {error instanceof Error ? error.message : "Failed to save developer settings"}
        </span>,
        toastErrorDefaults,
      );
    } finally {
      setSaving(false);
    }
  }, []);

  const differsFromStored = (app: string, api: string, stored: KioskEnvironmentSettings | undefined) =>
    !!stored && (app.trim() !== stored.customAppBaseUrl || api.trim() !== stored.customApiBaseUrl);

  // Half a second after the last keystroke.
  useEffect(() => {
    if (!hydrated || environment !== "local" || !differsFromStored(appField, apiField, query.data)) return;
    const timer = setTimeout(() => void save("local", appField, apiField, false), TYPING_SAVE_MS);
    return () => clearTimeout(timer);
  }, [appField, apiField, environment, hydrated, query.data, save]);

  // One last save when the operator leaves with unsaved addresses.
  useEffect(
    () => () => {
      const s = latest.current;
      if (s.hydrated && s.environment === "local" && differsFromStored(s.appField, s.apiField, s.stored)) {
        saveKioskEnvironmentSettings("local", s.appField, s.apiField).catch((error) =>
          console.error("Failed to save kiosk environment settings:", error),
        );
      }
    },
    [],
  );

  const choose = (value: KioskEnvironment) => {
    touched.current = true;
    setEnvironment(value);
    void save(value, appField, apiField, true);
  };
  const onBlur = () => {
    if (environment === "local") void save("local", appField, apiField, false);
  };
  const edit = (set: (v: string) => void) => (value: string) => {
    touched.current = true;
    set(value);
  };

  // The page is its own size container: the side navigation leaves the kiosk's small screens
  // too little room for the cards and fields side by side, whatever the screen's width says.
  return (
    <div className="@container flex flex-col gap-6 p-8">
      <SettingsSubPageHeader
        title="Developer Settings"
        description="Switch this robot between production, staging, and local Halvex environments."
      />
      <section className="flex flex-col gap-4 rounded-2xl border border-slate-700 bg-slate-800/70 p-6">
        <div>
          <h2 className="text-xl font-bold text-white">Environment</h2>
          <p className="text-slate-400">The selected environment controls cloud registration, API calls, and websocket relay defaults.</p>
        </div>
        {query.isLoading && (
          <p className="flex items-center gap-2 text-slate-300"><Spinner /> Loading developer settings...</p>
        )}
        <div className="grid grid-cols-1 gap-4 @2xl:grid-cols-3">
          {ENVIRONMENT_OPTIONS.map((option) => {
            const selected = option.value === environment;
            return (
              <button
                key={option.value}
                type="button"
                disabled={saving}
                aria-pressed={selected}
                onClick={() => choose(option.value)}
                className={`flex flex-col gap-2 rounded-xl border-2 p-5 text-left disabled:opacity-60 ${
                  selected ? "border-amber-400 bg-amber-500/15" : "border-slate-600 bg-slate-900/40"
                }`}
              >
                <span className="flex items-center justify-between text-lg font-semibold text-white">
                  {option.title}
                  {selected && <Check className="h-5 w-5 text-amber-300" />}
                </span>
                <span className="text-sm text-slate-300">{option.description}</span>
              </button>
            );
          })}
        </div>
        {environment === "local" && (
          <div className="grid grid-cols-1 gap-4 @2xl:grid-cols-2">
            <label className="flex flex-col gap-1 text-sm text-slate-300">
              Local Portal URL
              <input
                name="local-portal-url"
                value={appField}
                disabled={saving}
                placeholder={`${withoutScheme(DEFAULT_LOCAL_APP_URL)} or ${DEFAULT_LOCAL_APP_URL}`}
                onChange={(e) => edit(setAppField)(e.target.value)}
                onBlur={onBlur}
                onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
                className="rounded-lg border border-slate-600 bg-slate-900 px-4 py-3 text-base text-white"
              />
              <span className="flex items-center gap-1 text-slate-400"><Globe className="h-4 w-4 shrink-0" /> This is the local website users open to enter the pairing code.</span>
            </label>
            <label className="flex flex-col gap-1 text-sm text-slate-300">
              Local API URL
              <input
                name="local-api-url"
                value={apiField}
                disabled={saving}
                placeholder={`${withoutScheme(DEFAULT_LOCAL_API_URL)} or ${DEFAULT_LOCAL_API_URL}`}
                onChange={(e) => edit(setApiField)(e.target.value)}
                onBlur={onBlur}
                onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
                className="rounded-lg border border-slate-600 bg-slate-900 px-4 py-3 text-base text-white"
              />
              <span className="flex items-center gap-1 text-slate-400"><GitBranch className="h-4 w-4 shrink-0" /> This powers pairing, session lookup, and the credential file used by the websocket relay.</span>
            </label>
          </div>
        )}
        <dl className="grid grid-cols-[8rem_1fr] gap-y-2 rounded-xl border border-slate-700 bg-slate-900/50 p-4 text-sm">
          <dt className="text-slate-400">{environment === "local" ? "Portal URL" : "App URL"}</dt>
          <dd className="font-mono text-white wrap-anywhere" data-testid="preview-app-url">{preview?.appBaseUrl ?? "..."}</dd>
          <dt className="text-slate-400">API URL</dt>
          <dd className="font-mono text-white wrap-anywhere" data-testid="preview-api-url">{preview?.apiBaseUrl ?? "..."}</dd>
        </dl>
        {query.isError && <p className="text-red-400">Failed to load environment settings.</p>}
      </section>
    </div>
  );
}

export default KioskDeveloperSettingsPage;
