import { renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import {
  CLOUD_ADDRESSES,
  getDefaultDesktopEnvironmentSettings,
  getDesktopEnvironmentSettings,
  primeDesktopEnvironmentSettings,
  resetDesktopEnvironmentSettingsForTesting,
  resolveClientDesktopEnvironmentSettings,
  saveDesktopEnvironmentSettings,
  useDesktopEnvironmentSettings,
  type DesktopEnvironmentSettings,
} from "../shared/environment";
import { installFakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";

beforeEach(() => {
  resetDesktopEnvironmentSettingsForTesting();
});

const staging: DesktopEnvironmentSettings = {
  ...getDefaultDesktopEnvironmentSettings(),
  environment: "staging",
  displayName: "Staging",
  badgeLabel: "STAGING",
  ...CLOUD_ADDRESSES.staging,
};

describe("local resolution", () => {
  it("reads DEV as the developer environment with the custom addresses in effect", () => {
    const settings = resolveClientDesktopEnvironmentSettings({
      environment: " DEV ",
      customStudioWebUrl: "studio.dev.example.test:3000/",
      customGraphqlApiUrl: "https://api.dev.example.test/v1/graphql#frag",
    });
    expect(settings).toMatchObject({
      environment: "local",
      displayName: "Developer",
      badgeLabel: "DEV MODE",
      studioWebUrl: "http://studio.dev.example.test:3000",
      customStudioWebUrl: "http://studio.dev.example.test:3000",
      graphqlApiUrl: "https://api.dev.example.test/v1/graphql",
      teleopLogLevel: "warning",
    });
    expect(settings.updaterManifestUrl).toBe(settings.customUpdaterManifestUrl);
  });

  it.each([
    ["staging", "staging"],
    ["Production", "production"],
    ["anything else", "production"],
    [undefined, "production"],
  ])("environment %s resolves to %s with its fixed addresses", (input, environment) => {
    const settings = resolveClientDesktopEnvironmentSettings({ environment: input });
    expect(settings.environment).toBe(environment);
    expect(settings.studioWebUrl).toBe(CLOUD_ADDRESSES[environment as "staging" | "production"].studioWebUrl);
  });

  it.each([
    ["ftp://files.example.test", "URL must use http or https"],
    ["   ", "URL cannot be empty"],
  ])("refuses the address %j", (address, message) => {
    expect(() => resolveClientDesktopEnvironmentSettings({ environment: "local", customStudioWebUrl: address })).toThrow(message);
  });
});

describe("the shared settings holder", () => {
  it("loads once for callers that ask while the first load runs", async () => {
    let answer!: (settings: DesktopEnvironmentSettings) => void;
    const core = installFakeCore({ get_desktop_environment_settings: () => new Promise((resolve) => (answer = resolve)) });
    const first = getDesktopEnvironmentSettings();
    const second = primeDesktopEnvironmentSettings();
    await Promise.resolve();
    answer(staging);
    await expect(first).resolves.toEqual(staging);
    await expect(second).resolves.toEqual(staging);
    await expect(getDesktopEnvironmentSettings()).resolves.toEqual(staging);
    expect(core.callsOf("get_desktop_environment_settings")).toHaveLength(1);
  });

  it("tries again after a failed load", async () => {
    let fail = true;
    installFakeCore({
      get_desktop_environment_settings: () => {
        if (fail) throw "Failed to parse desktop environment settings /x: eof";
        return staging;
      },
    });
    await expect(getDesktopEnvironmentSettings()).rejects.toBe("Failed to parse desktop environment settings /x: eof");
    fail = false;
    await expect(getDesktopEnvironmentSettings()).resolves.toEqual(staging);
  });

  it("shows a saved record in the views without asking the core again", async () => {
    const core = installFakeCore({
      get_desktop_environment_settings: () => getDefaultDesktopEnvironmentSettings(),
      save_desktop_environment_settings: () => staging,
    });
    const { result } = renderHook(() => useDesktopEnvironmentSettings(), { wrapper: PageHarness });
    await waitFor(() => expect(result.current.data?.environment).toBe("production"));
    await saveDesktopEnvironmentSettings({ environment: "staging" });
    await waitFor(() => expect(result.current.data).toEqual(staging));
    expect(core.callsOf("get_desktop_environment_settings")).toHaveLength(1);
    expect(core.callsOf("save_desktop_environment_settings")).toEqual([{ settings: { environment: "staging" } }]);
    await expect(getDesktopEnvironmentSettings()).resolves.toEqual(staging);
  });

  it("keeps the holder when a save fails", async () => {
    installFakeCore({
      get_desktop_environment_settings: () => staging,
      save_desktop_environment_settings: () => {
        throw "Unknown desktop environment 'moon'";
      },
    });
    await getDesktopEnvironmentSettings();
    await expect(saveDesktopEnvironmentSettings({ environment: "moon" })).rejects.toBe("Unknown desktop environment 'moon'");
    await expect(getDesktopEnvironmentSettings()).resolves.toEqual(staging);
  });
});

describe("built-in cloud addresses", () => {
  it("are the core's build settings, with no copy of their own", async () => {
    const { readFileSync } = await import("node:fs");
    const { resolve } = await import("node:path");
    const file = process.env.STUDIO_CLOUD_ADDRESSES || resolve(process.cwd(), "../cmake/cloud_addresses.json");
    const settings = JSON.parse(readFileSync(file, "utf8"));
    expect(CLOUD_ADDRESSES).toEqual({
      production: {
        graphqlApiUrl: `${settings.PRODUCTION_API_ORIGIN}/v1/graphql`,
        studioWebUrl: settings.PRODUCTION_STUDIO_WEB_ORIGIN,
        updaterManifestUrl: settings.PRODUCTION_UPDATER_MANIFEST_URL,
      },
      staging: {
        graphqlApiUrl: `${settings.STAGING_API_ORIGIN}/v1/graphql`,
        studioWebUrl: settings.STAGING_STUDIO_WEB_ORIGIN,
        updaterManifestUrl: settings.STAGING_UPDATER_MANIFEST_URL,
      },
    });
    expect(getDefaultDesktopEnvironmentSettings().customStudioWebUrl).toBe(`http://${settings.LOCAL_DEVELOPMENT_HOST}:3000`);
  });
});
