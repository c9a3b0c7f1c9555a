import { persistQueryClientRestore, persistQueryClientSubscribe } from "@tanstack/react-query-persist-client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ACCESS_POINT_ENABLED_KEY,
  ACCESS_POINT_PASSWORD_KEY,
  ACCESS_POINT_SSID_KEY,
  APP_MODE_KEY,
  AUTH_SESSION_KEY,
  DESKTOP_EXTRAS_KEY,
  SAVED_WIFI_SSIDS_KEY,
  SELECTED_OWNED_ROBOT_KEY,
  SELECTED_ROBOT_KEY,
} from "../shared/query/keys";
import {
  AreKeysEqual,
  CACHE_SNAPSHOT_STORAGE_KEY,
  createLocalStoragePersistor,
  createPersistOptions,
  scrubNeverPersistedKeys,
} from "../shared/query/persistence";
import { createQueryClient } from "../shared/query/queryClient";

const HOUR = 60 * 60 * 1000;
const NOW = Date.UTC(2026, 0, 31, 12, 0, 0);

/** A local storage that counts its writes. */
function countingStorage() {
  const items = new Map<string, string>();
  const writes: string[] = [];
  const storage = {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => {
      writes.push(value);
      items.set(key, value);
    },
    removeItem: (key: string) => void items.delete(key),
    clear: () => items.clear(),
    key: () => null,
    get length() {
      return items.size;
    },
  } as Storage;
  return { storage, writes, items };
}

function snapshot(ageMs: number, queries: { key: readonly unknown[]; data: unknown }[], buster = "") {
  return JSON.stringify({
    buster,
    timestamp: NOW - ageMs,
    clientState: {
      mutations: [],
      queries: queries.map(({ key, data }) => ({
        queryKey: key,
        queryHash: JSON.stringify(key),
        dehydratedAt: NOW - ageMs,
        state: { data, dataUpdatedAt: NOW - ageMs, status: "success", fetchStatus: "idle", error: null, errorUpdatedAt: 0, dataUpdateCount: 1, errorUpdateCount: 0, fetchFailureReason: null, fetchFailureCount: 0, isInvalidated: false, fetchMeta: null },
      })),
    },
  });
}

function storedKeys(text: string | undefined): unknown[] {
  return text ? JSON.parse(text).clientState.queries.map((q: { queryKey: unknown }) => q.queryKey) : [];
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("AreKeysEqual", () => {
  it.each<[string, unknown, unknown, boolean]>([
    ["same texts in the same order", ["access-point", "ssid"], ["access-point", "ssid"], true],
    ["a prefix", ["access-point"], ["access-point", "ssid"], false],
    ["another order", ["ssid", "access-point"], ["access-point", "ssid"], false],
    ["no key at all", ["auth", "session"], undefined, false],
    ["equal-looking objects inside", [{ a: 1 }], [{ a: 1 }], false],
  ])("%s", (_case, a, b, expected) => {
    expect(AreKeysEqual(a, b)).toBe(expected);
  });
});

describe("restore", () => {
  it.each([
    { snapshotCase: "23 hours old is restored", age: 23 * HOUR, buster: "", restored: true },
    { snapshotCase: "25 hours old is deleted", age: 25 * HOUR, buster: "", restored: false },
    { snapshotCase: "of another version is deleted", age: HOUR, buster: "v2", restored: false },
  ])("a snapshot $snapshotCase", async ({ age, buster, restored }) => {
    const { storage, items } = countingStorage();
    items.set(CACHE_SNAPSHOT_STORAGE_KEY, snapshot(age, [{ key: SELECTED_ROBOT_KEY, data: { nickname: "@arm" } }], buster));
    const client = createQueryClient();
    await persistQueryClientRestore({ queryClient: client, ...createPersistOptions(createLocalStoragePersistor(storage)) });
    expect(client.getQueryData(SELECTED_ROBOT_KEY)).toEqual(restored ? { nickname: "@arm" } : undefined);
    expect(items.has(CACHE_SNAPSHOT_STORAGE_KEY)).toBe(restored);
  });

  it.each([
    ["without a write time", JSON.stringify({ buster: "", clientState: { queries: [], mutations: [] } })],
    ["that is not JSON", "{not json"],
  ])("deletes a snapshot %s", async (_case, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { storage, items } = countingStorage();
    items.set(CACHE_SNAPSHOT_STORAGE_KEY, text);
    const client = createQueryClient();
    await persistQueryClientRestore({ queryClient: client, ...createPersistOptions(createLocalStoragePersistor(storage)) }).catch(() => {});
    expect(items.has(CACHE_SNAPSHOT_STORAGE_KEY)).toBe(false);
  });

  it("never brings an access-point password from an older snapshot back into memory", async () => {
    const { storage, items } = countingStorage();
    items.set(
      CACHE_SNAPSHOT_STORAGE_KEY,
      snapshot(HOUR, [
        { key: ACCESS_POINT_SSID_KEY, data: "tandrell-7" },
        { key: ACCESS_POINT_PASSWORD_KEY, data: "hunter22" },
      ]),
    );
    const client = createQueryClient();
    await persistQueryClientRestore({ queryClient: client, ...createPersistOptions(createLocalStoragePersistor(storage)) });
    expect(client.getQueryData(ACCESS_POINT_SSID_KEY)).toBe("tandrell-7");
    expect(client.getQueryData(ACCESS_POINT_PASSWORD_KEY)).toBeUndefined();
  });
});

describe("start-up scrub", () => {
  it("removes the password entry and writes the snapshot back only when it removed something", () => {
    const { storage, items, writes } = countingStorage();
    const client = createQueryClient();
    items.set(CACHE_SNAPSHOT_STORAGE_KEY, snapshot(HOUR, [{ key: SELECTED_ROBOT_KEY, data: null }]));
    scrubNeverPersistedKeys(client, storage);
    expect(writes).toHaveLength(0);

    items.set(
      CACHE_SNAPSHOT_STORAGE_KEY,
      snapshot(HOUR, [
        { key: SELECTED_ROBOT_KEY, data: null },
        { key: ACCESS_POINT_PASSWORD_KEY, data: "hunter22" },
      ]),
    );
    client.setQueryData(ACCESS_POINT_PASSWORD_KEY, "hunter22");
    scrubNeverPersistedKeys(client, storage);
    expect(writes).toHaveLength(1);
    expect(storedKeys(items.get(CACHE_SNAPSHOT_STORAGE_KEY))).toEqual([SELECTED_ROBOT_KEY]);
    expect(client.getQueryData(ACCESS_POINT_PASSWORD_KEY)).toBeUndefined();
  });
});

describe("writing snapshots", () => {
  async function subscribed() {
    const { storage, writes, items } = countingStorage();
    const client = createQueryClient();
    const options = { queryClient: client, ...createPersistOptions(createLocalStoragePersistor(storage)) };
    await persistQueryClientRestore(options);
    const stop = persistQueryClientSubscribe(options);
    return { client, writes, items, stop };
  }

  it("keeps exactly the six persisted keys, whatever their state, and never the password", async () => {
    const { client, items, stop } = await subscribed();
    client.setQueryData(SAVED_WIFI_SSIDS_KEY, ["home"]);
    client.setQueryData(ACCESS_POINT_ENABLED_KEY, false);
    client.setQueryData(ACCESS_POINT_SSID_KEY, "tandrell");
    client.setQueryData(ACCESS_POINT_PASSWORD_KEY, "hunter22");
    client.setQueryData(SELECTED_ROBOT_KEY, null);
    client.setQueryData(AUTH_SESSION_KEY, { isAuthenticated: false });
    client.setQueryData(APP_MODE_KEY, true);
    client.setQueryData(["access-point"], "a prefix is not the key");
    // still loading when the snapshot is taken
    void client.prefetchQuery({ queryKey: DESKTOP_EXTRAS_KEY, queryFn: () => new Promise(() => {}) });
    await vi.advanceTimersByTimeAsync(1000);
    stop();

    const text = items.get(CACHE_SNAPSHOT_STORAGE_KEY)!;
    expect(text).not.toContain("hunter22");
    expect(new Set(storedKeys(text).map((key) => JSON.stringify(key)))).toEqual(
      new Set(
        [SAVED_WIFI_SSIDS_KEY, ACCESS_POINT_ENABLED_KEY, ACCESS_POINT_SSID_KEY, SELECTED_ROBOT_KEY, AUTH_SESSION_KEY, DESKTOP_EXTRAS_KEY].map(
          (key) => JSON.stringify(key),
        ),
      ),
    );

    // A snapshot taken while an entry was loading restores cleanly.
    const { storage } = countingStorage();
    storage.setItem(CACHE_SNAPSHOT_STORAGE_KEY, text);
    const next = createQueryClient();
    await persistQueryClientRestore({ queryClient: next, ...createPersistOptions(createLocalStoragePersistor(storage)) });
    expect(next.getQueryData(SAVED_WIFI_SSIDS_KEY)).toEqual(["home"]);
  });

  it("writes at most once a second, one second after the first change, with the latest state", async () => {
    const { client, writes, stop } = await subscribed();
    for (let i = 1; i <= 10; i++) {
      client.setQueryData(SAVED_WIFI_SSIDS_KEY, [`net-${i}`]);
      await vi.advanceTimersByTimeAsync(90);
    }
    expect(writes).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(writes).toHaveLength(1);
    expect(JSON.parse(writes[0]).clientState.queries[0].state.data).toEqual(["net-10"]);
    stop();
  });

  it("keeps saved Wi-Fi names beyond the ten-minute retention of unused entries", async () => {
    const { client, items, stop } = await subscribed();
    client.setQueryData(SAVED_WIFI_SSIDS_KEY, ["home"]);
    client.setQueryData(ACCESS_POINT_SSID_KEY, "tandrell");
    await vi.advanceTimersByTimeAsync(11 * 60 * 1000);
    expect(client.getQueryData(SAVED_WIFI_SSIDS_KEY)).toEqual(["home"]);
    expect(client.getQueryData(ACCESS_POINT_SSID_KEY)).toBeUndefined();
    expect(storedKeys(items.get(CACHE_SNAPSHOT_STORAGE_KEY))).toEqual([SAVED_WIFI_SSIDS_KEY]);
    stop();
  });

  it("keeps every key held forever through a restart and ten idle minutes, and the next snapshot still has them", async () => {
    const first = await subscribed();
    first.client.setQueryData(SELECTED_ROBOT_KEY, { nickname: "@arm", robotType: "tandrell" });
    first.client.setQueryData(AUTH_SESSION_KEY, { isAuthenticated: true, email: "op@example.com" });
    first.client.setQueryData(DESKTOP_EXTRAS_KEY, { installed: true, missing: [] });
    await vi.advanceTimersByTimeAsync(1000);
    first.stop();

    // The restart: a new cache restores the snapshot and no page shows these keys.
    const { storage, items } = countingStorage();
    storage.setItem(CACHE_SNAPSHOT_STORAGE_KEY, first.items.get(CACHE_SNAPSHOT_STORAGE_KEY)!);
    const client = createQueryClient();
    const options = { queryClient: client, ...createPersistOptions(createLocalStoragePersistor(storage)) };
    await persistQueryClientRestore(options);
    const stop = persistQueryClientSubscribe(options);
    client.setQueryData(APP_MODE_KEY, true);
    client.setQueryData(SELECTED_OWNED_ROBOT_KEY, { id: "r1" });
    client.setQueryData(ACCESS_POINT_SSID_KEY, "tandrell");
    await vi.advanceTimersByTimeAsync(11 * 60 * 1000);

    expect(client.getQueryData(SELECTED_ROBOT_KEY)).toEqual({ nickname: "@arm", robotType: "tandrell" });
    expect(client.getQueryData(AUTH_SESSION_KEY)).toMatchObject({ isAuthenticated: true });
    expect(client.getQueryData(DESKTOP_EXTRAS_KEY)).toEqual({ installed: true, missing: [] });
    expect(client.getQueryData(APP_MODE_KEY)).toBe(true);
    expect(client.getQueryData(SELECTED_OWNED_ROBOT_KEY)).toEqual({ id: "r1" });
    // an ordinary key still goes after its ten minutes
    expect(client.getQueryData(ACCESS_POINT_SSID_KEY)).toBeUndefined();
    expect(new Set(storedKeys(items.get(CACHE_SNAPSHOT_STORAGE_KEY)).map((key) => JSON.stringify(key)))).toEqual(
      new Set([SELECTED_ROBOT_KEY, AUTH_SESSION_KEY, DESKTOP_EXTRAS_KEY].map((key) => JSON.stringify(key))),
    );
    stop();
  });

  it("drops a write that the storage refuses", async () => {
    const { client, stop } = await subscribed();
    const failing = createLocalStoragePersistor({
      getItem: () => null,
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
      removeItem: () => {},
    } as unknown as Storage);
    const stopFailing = persistQueryClientSubscribe({ queryClient: client, ...createPersistOptions(failing) });
    client.setQueryData(SELECTED_ROBOT_KEY, { nickname: "a" });
    await expect(vi.advanceTimersByTimeAsync(1000)).resolves.not.toThrow();
    stop();
    stopFailing();
  });
});
