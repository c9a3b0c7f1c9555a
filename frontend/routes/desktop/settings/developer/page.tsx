import { useEffect, useState } from "react";
import { ArrowLeft, CheckCircle2, Globe, Loader2 } from "lucide-react";
import { LinkButton } from "../../../../shared/components/LinkButton";
import {
  CLOUD_ADDRESSES,
  DEFAULT_CUSTOM_ADDRESSES,
  saveDesktopEnvironmentSettings,
  useDesktopEnvironmentSettings,
  type DesktopEnvironment,
  type DesktopEnvironmentSettings,
} from "../../../../shared/environment";
import { messageOrFixed } from "../../../../shared/errors";
import { notify, toastErrorDefaults, toastSuccessDefaults } from "../../../../shared/notifications";

export const DATA_CAPTURE_KEY = "halvex.data-capture.enabled";

const ENVIRONMENTS: readonly { value: DesktopEnvironment; title: string; description: string }[] = [
  { value: "production", title: "Production", description: "Connect this desktop app to the live Halvex Studio cloud environment." },
  { value: "staging", title: "Staging", description: "Use staging services for pre-release validation and QA." },
  {
    value: "local",
    title: "Developer",
    description: "Point desktop traffic at local or custom Studio services during development.",
  },
];

interface Addresses {
  customGraphqlApiUrl: string;
  customStudioWebUrl: string;
  customUpdaterManifestUrl: string;
}

const FIELDS: readonly { key: keyof Addresses; label: string; hint?: string; wide?: boolean }[] = [
  { key: "customGraphqlApiUrl", label: "GraphQL API URL", hint: "Used for desktop GraphQL requests after sign-in." },
  { key: "customStudioWebUrl", label: "Studio Web URL", hint: "Used for Studio credential login through the website proxy." },
  { key: "customUpdaterManifestUrl", label: "Updater Manifest URL", wide: true },
];

export function readDataCapture(): boolean {
  try {
    return window.localStorage.getItem(DATA_CAPTURE_KEY) !== "false";
  } catch {
    return true;
  }
}

/** The addresses the summary shows: the fixed ones of a cloud environment, else as typed. */
export function previewAddresses(environment: DesktopEnvironment, fields: Addresses) {
  if (environment === "local") {
    return {
      graphql: fields.customGraphqlApiUrl,
      studio: fields.customStudioWebUrl,
      manifest: fields.customUpdaterManifestUrl,
    };
  }
  const fixed = CLOUD_ADDRESSES[environment];
  return { graphql: fixed.graphqlApiUrl, studio: fixed.studioWebUrl, manifest: fixed.updaterManifestUrl };
}

const addressesOf = (record: DesktopEnvironmentSettings): Addresses => ({
  customGraphqlApiUrl: record.customGraphqlApiUrl,
  customStudioWebUrl: record.customStudioWebUrl,
  customUpdaterManifestUrl: record.customUpdaterManifestUrl,
});

export default function DesktopDeveloperSettingsPage() {
  const settings = useDesktopEnvironmentSettings();
  const [selected, setSelected] = useState<DesktopEnvironment>("production");
  const [fields, setFields] = useState<Addresses>({ ...DEFAULT_CUSTOM_ADDRESSES });
  const [remembered, setRemembered] = useState<DesktopEnvironmentSettings | null>(null);
  const [saving, setSaving] = useState(false);
  const [dataCapture, setDataCapture] = useState(true);

  const adopt = (record: DesktopEnvironmentSettings) => {
    setRemembered(record);
    setSelected(record.environment);
    setFields(addressesOf(record));
  };

  useEffect(() => {
    if (settings.data) adopt(settings.data);
  }, [settings.data]);

  useEffect(() => setDataCapture(readDataCapture()), []);

  const save = async (environment: DesktopEnvironment, addresses: Addresses) => {
    setSaving(true);
    try {
      const record = await saveDesktopEnvironmentSettings({
        environment,
        ...(remembered ? { teleopLogLevel: remembered.teleopLogLevel } : {}),
        ...addresses,
      });
      adopt(record);
      notify(
        "success",
        <div>
          <p className="font-bold">Desktop environment updated</p>
          <p>
            Halvex Studio now points at <strong className="text-white">{record.displayName}</strong>.
          </p>
        </div>,
        toastSuccessDefaults,
      );
    } catch (error) {
      console.error("Failed to save desktop environment settings:", error);
      notify(
        "error",
        <div>
          <p className="font-bold">Could not save developer settings</p>
          <p>{messageOrFixed(error, "Failed to save developer settings")}</p>
        </div>,
        toastErrorDefaults,
      );
    } finally {
      setSaving(false);
    }
  };

  const choose = (environment: DesktopEnvironment) => {
    setSelected(environment);
    void save(environment, fields);
  };

  const onBlurField = () => {
    if (selected === "local") void save("local", fields);
  };

  const toggleDataCapture = () => {
    const next = !dataCapture;
    setDataCapture(next);
    try {
      window.localStorage.setItem(DATA_CAPTURE_KEY, next ? "true" : "false");
    } catch {
      // the switch still shows the choice for this visit
    }
  };

  const preview = remembered ? previewAddresses(selected, fields) : null;

  return (
    <div className="flex flex-col gap-6 bg-slate-900 p-8">
      <header className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <p className="text-xs font-semibold uppercase tracking-wider text-slate-400">Desktop Settings</p>
          <h1 className="mt-1 text-2xl font-bold text-white">Developer Settings</h1>
          <p className="mt-1 text-slate-400">Switch Halvex Studio between production, staging, and developer endpoints at runtime.</p>
        </div>
        <LinkButton
          href="/desktop/settings"
          className="inline-flex items-center gap-2 rounded-lg border border-slate-500 px-4 py-2 text-sm font-semibold text-slate-200 hover:bg-slate-700"
        >
          <ArrowLeft className="h-4 w-4" aria-hidden="true" />
          Back to Settings
        </LinkButton>
      </header>

      <section className="rounded-xl border border-slate-700 bg-slate-800/70 p-6">
        <h2 className="text-lg font-semibold text-white">Environment</h2>
        <p className="mt-1 text-sm text-slate-400">
          The selected environment controls GraphQL, Studio sign-in, and desktop app update checks.
        </p>
        {settings.isLoading ? (
          <p className="mt-6 flex items-center gap-2 text-slate-300">
            <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />
            Loading developer settings...
          </p>
        ) : (
          <div className="mt-5 flex flex-col gap-5">
            <div className="grid grid-cols-1 gap-3 md:grid-cols-3">
              {ENVIRONMENTS.map((env) => {
                const active = env.value === selected;
                return (
                  <button
                    key={env.value}
                    type="button"
                    disabled={saving}
                    aria-pressed={active}
                    onClick={() => choose(env.value)}
                    className={`rounded-xl border p-4 text-left transition-colors disabled:cursor-wait ${
                      active
                        ? "border-amber-400 bg-amber-500/10"
                        : "border-slate-700 bg-slate-900/40 hover:border-slate-500 hover:bg-slate-800"
                    }`}
                  >
                    <span className="flex items-center justify-between gap-2 font-semibold text-white">
                      {env.title}
                      {active && <CheckCircle2 className="h-4 w-4 text-amber-300" aria-hidden="true" />}
                    </span>
                    <span className="mt-1 block text-sm text-slate-400">{env.description}</span>
                  </button>
                );
              })}
            </div>

            {selected === "local" && (
              <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
                {FIELDS.map((field) => (
                  <label key={field.key} className={`flex flex-col gap-1.5 ${field.wide ? "md:col-span-2" : ""}`}>
                    <span className="text-sm font-medium text-slate-200">{field.label}</span>
                    <input
                      name={field.key}
                      type="text"
                      value={fields[field.key]}
                      disabled={saving}
                      onChange={(event) => setFields((current) => ({ ...current, [field.key]: event.target.value }))}
                      onBlur={onBlurField}
                      className="rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 font-mono text-sm text-white focus:border-amber-400 focus:outline-none disabled:opacity-60"
                    />
                    {field.hint && (
                      <span className="flex items-center gap-1.5 text-xs text-slate-400">
                        <Globe className="h-3 w-3" aria-hidden="true" />
                        {field.hint}
                      </span>
                    )}
                  </label>
                ))}
              </div>
            )}

            <div className="grid grid-cols-1 gap-4 rounded-lg border border-slate-700 bg-slate-900/60 p-4 md:grid-cols-2" data-testid="address-summary">
              {(
                [
                  ["GraphQL API", preview?.graphql, false],
                  ["Studio Website", preview?.studio, false],
                  ["Updater Manifest", preview?.manifest, true],
                ] as const
              ).map(([caption, value, wide]) => (
                <div key={caption} className={wide ? "md:col-span-2" : ""}>
                  <p className="text-2xs font-semibold uppercase tracking-wider text-slate-500">{caption}</p>
                  <p className="mt-1 break-all font-mono text-sm text-slate-200">{value ?? "..."}</p>
                </div>
              ))}
            </div>

            {settings.isError && <p className="text-sm text-red-400">Failed to load environment settings.</p>}
          </div>
        )}

      </section>

      <div className="flex items-center justify-between gap-4 border-t border-slate-700 px-1 pt-5">
          <div>
            <p className="font-semibold text-white">Data capture</p>
            <p className="text-sm text-slate-400">Allow sending telemetry data to help improve the product.</p>
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={dataCapture}
            aria-label="Allow sending telemetry data"
            onClick={toggleDataCapture}
            className={`relative h-6 w-11 shrink-0 rounded-full transition-colors ${dataCapture ? "bg-slate-400" : "bg-slate-700"}`}
          >
            <span
              className={`absolute top-0.5 h-5 w-5 rounded-full bg-white shadow transition-all ${dataCapture ? "left-5" : "left-0.5"}`}
            />
          </button>
      </div>
    </div>
  );
}
