import { describe, expect, it, vi } from "vitest";
import { queryClient } from "../shared/query/queryClient";
import { ACCESS_POINT_PASSWORD_KEY, ACCESS_POINT_SSID_KEY, AUTH_SESSION_KEY, DESKTOP_EXTRAS_KEY } from "../shared/query/keys";
import {
  defaultAccessPointPassword,
  fetchAccessPointEnabled,
  fetchAccessPointPassword,
  fetchAccessPointSSID,
  generateAccessPointPassword,
  saveAccessPointCredentials,
} from "../shared/stores/accessPoint";
import { clearAuthSession, setAuthSession, type AuthSession } from "../shared/stores/authSession";
import { installDesktopExtras } from "../shared/stores/desktopExtras";
import { addSavedWiFiSSID, connectToWiFi, getSavedWiFiSSIDs } from "../shared/stores/wifi";
import { installFakeCore } from "./support/fakeCore";

describe("saved Wi-Fi names", () => {
  it("puts a name first and moves a saved one to the front without duplicating it", () => {
    expect(getSavedWiFiSSIDs()).toEqual([]);
    addSavedWiFiSSID("lab");
    addSavedWiFiSSID("office");
    addSavedWiFiSSID("home");
    expect(addSavedWiFiSSID("office")).toEqual(["office", "home", "lab"]);
    expect(getSavedWiFiSSIDs()).toEqual(["office", "home", "lab"]);
  });

  it("connects with the network's name and security", async () => {
    const core = installFakeCore({ connect_to_wifi: () => "Successfully connected to lab" });
    await expect(connectToWiFi({ ssid: "lab", security: "WPA2" }, "secret")).resolves.toBe("Successfully connected to lab");
    expect(core.callsOf("connect_to_wifi")).toEqual([{ ssid: "lab", password: "secret", security: "WPA2" }]);
  });
});

describe("access point", () => {
  it("defaults to tandrell and one generated password per page load, drawn from the secure generator", async () => {
    const random = vi.spyOn(globalThis.crypto, "getRandomValues");
    const password = await fetchAccessPointPassword();
    expect(await fetchAccessPointSSID()).toBe("tandrell");
    expect(password).toMatch(/^halvex-[0-9a-f]{16}$/);
    expect(await fetchAccessPointPassword()).toBe(password);
    expect(defaultAccessPointPassword()).toBe(password);
    expect(random.mock.calls.length).toBeLessThanOrEqual(1);
  });

  it("draws 64 random bits for each generated password", () => {
    const random = vi.spyOn(globalThis.crypto, "getRandomValues");
    const seen = new Set(Array.from({ length: 50 }, generateAccessPointPassword));
    expect(seen.size).toBe(50);
    expect((random.mock.calls[0][0] as Uint8Array).byteLength * 8).toBeGreaterThanOrEqual(64);
  });

  it("takes saved credentials from the core once and keeps them in the cache", async () => {
    const core = installFakeCore({ get_access_point_credentials: () => ({ ssid: "robot-ap", password: "p4ss-word" }) });
    expect(await fetchAccessPointSSID()).toBe("robot-ap");
    expect(await fetchAccessPointPassword()).toBe("p4ss-word");
    expect(core.callsOf("get_access_point_credentials")).toHaveLength(1);
  });

  it("falls back to the defaults when the core cannot read the credentials", async () => {
    installFakeCore({
      get_access_point_credentials: () => {
        throw "Failed to parse access point credentials /x: eof";
      },
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await fetchAccessPointSSID()).toBe("tandrell");
    expect(error).toHaveBeenCalledWith("Failed to load saved access point credentials:", "Failed to parse access point credentials /x: eof");
  });

  it.each([
    [null, false],
    [true, true],
  ])("reads the active state %s as %s", async (answer, expected) => {
    installFakeCore({ is_access_point_active: () => answer });
    expect(await fetchAccessPointEnabled()).toBe(expected);
  });

  it("saves the trimmed name and stores nothing when the core refuses", async () => {
    const core = installFakeCore({ save_access_point_credentials: () => null });
    await saveAccessPointCredentials("  robot-ap ", "p4ss");
    expect(core.callsOf("save_access_point_credentials")).toEqual([{ ssid: "robot-ap", password: "p4ss" }]);
    expect(queryClient.getQueryData(ACCESS_POINT_SSID_KEY)).toBe("robot-ap");

    core.on("save_access_point_credentials", () => {
      throw "Password is required";
    });
    await expect(saveAccessPointCredentials("other", "")).rejects.toBe("Password is required");
    expect(queryClient.getQueryData(ACCESS_POINT_SSID_KEY)).toBe("robot-ap");
    expect(queryClient.getQueryData(ACCESS_POINT_PASSWORD_KEY)).toBe("p4ss");
  });
});

describe("sign-in session", () => {
  it("keeps only its own fields, so no token reaches the persisted record", () => {
    const reply = { email: "ops@example.test", accountId: "a1", accessToken: "SECRET-TOKEN", password: "SECRET-PW" } as Partial<AuthSession>;
    const session = setAuthSession(reply);
    expect(session.isAuthenticated).toBe(true);
    expect(session.email).toBe("ops@example.test");
    expect(JSON.stringify(queryClient.getQueryData(AUTH_SESSION_KEY))).not.toMatch(/SECRET/);
    expect(setAuthSession({ isAuthenticated: false }).accountId).toBe("a1");
    const cleared = clearAuthSession();
    expect(cleared).toMatchObject({ isAuthenticated: false, email: null, accountId: null });
    expect(cleared.updatedAt).not.toBeNull();
  });
});

describe("desktop extras install", () => {
  it("installs the base runtime first when it is missing, then the modules, and stores the check", async () => {
    const core = installFakeCore({
      setup_check: () => ({ installed: false, missing: ["setup marker"] }),
      setup_run: () => null,
      setup_desktop_extras_run: () => null,
      setup_desktop_extras_check: () => ({ installed: true, missing: [] }),
    });
    await expect(installDesktopExtras()).resolves.toEqual({ installed: true, missing: [] });
    expect(core.calls.map((call) => call.cmd)).toEqual(["setup_check", "setup_run", "setup_desktop_extras_run", "setup_desktop_extras_check"]);
    expect(core.callsOf("setup_run")).toEqual([{ force: false }]);
    expect(queryClient.getQueryData(DESKTOP_EXTRAS_KEY)).toEqual({ installed: true, missing: [] });
  });

  it.each([
    [
      "the check still reports missing parts",
      { setup_desktop_extras_check: () => ({ installed: false, missing: ["xvla bindings", "desktop extras marker"] }) },
      "AI runtime verification failed. Missing: xvla bindings, desktop extras marker",
    ],
    [
      "a step fails with a core text",
      {
        setup_desktop_extras_run: () => {
          throw "lerobot-halvex not found. Run the initial setup first.";
        },
      },
      "lerobot-halvex not found. Run the initial setup first.",
    ],
  ])("fails with a readable message when %s", async (_case, overrides, message) => {
    installFakeCore({
      setup_check: () => ({ installed: true, missing: [] }),
      setup_desktop_extras_run: () => null,
      setup_desktop_extras_check: () => ({ installed: true, missing: [] }),
      ...overrides,
    });
    await expect(installDesktopExtras()).rejects.toThrow(message);
  });
});
