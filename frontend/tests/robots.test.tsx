import { fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { queryClient } from "../shared/query/queryClient";
import { remoteControlConfigKey } from "../shared/query/keys";
import {
  LAN_DISCOVERY_INTERVAL_MS,
  buildLocalDatasetId,
  isLocalDatasetId,
  useGetRemoteConfig,
  useLanRobotDiscovery,
} from "../shared/robots/queries";
import type { LanRobotDiscoveryResult } from "../shared/robots/records";
import {
  NICKNAME_IN_USE,
  NICKNAME_REQUIRED,
  addLanRobot,
  suggestLanRobotNickname,
  validateLanRobotForm,
} from "../routes/desktop/robot/lanRobots";
import { OwnedRobotCard } from "../routes/desktop/robot/OwnedRobotCard";
import { RobotSetupView } from "../routes/desktop/robot/RobotSetupView";
import { getDefaultDesktopEnvironmentSettings } from "../shared/environment";
import { installFakeCore } from "./support/fakeCore";
import { PageHarness } from "./support/render";
import nicknameCases from "../../tests/robots/nickname_cases.json";

describe("nickname suggestion", () => {
  it.each([
    ["192.168.1.50", [], "tandrell-050"],
    ["10.0.0.7", ["tandrell-007"], "tandrell-007-2"],
    ["10.0.0.7", [" TANDRELL-007 ", "tandrell-007-2"], "tandrell-007-3"],
    ["10.0.0.123", [], "tandrell-123"],
    ["10.0.0.1234", [], "tandrell-1234"],
    ["robot.local", [], "tandrell-001"],
    ["", [], "tandrell-001"],
    ["10.0.0.0", [], "tandrell-001"],
    ["  172.16.4.9  ", [], "tandrell-009"],
    ["42", [], "tandrell-042"],
  ])("%s with %o taken gives %s", (host, taken, expected) => {
    expect(suggestLanRobotNickname(host, taken)).toBe(expected);
  });
});

const form = (nickname: string) => ({ nickname, host: "", leftArmPort: "", rightArmPort: "" });

describe("form validation", () => {
  it.each([
    ["   ", ["tandrell-001"], ["Robot nickname is required."]],
    ["tandrell-001", ["tandrell-001"], ["That robot nickname is already in use on this desktop."]],
    ["  Tandrell-001 ", ["tandrell-001"], ["That robot nickname is already in use on this desktop."]],
    ["tandrell-002", ["tandrell-001"], []],
    // Keyed as the core's operations key robots: "@arm" is "arm"; what shows nothing is blank.
    ["@tandrell-001", ["tandrell-001"], ["That robot nickname is already in use on this desktop."]],
    [" @ @Tandrell-001", ["tandrell-001"], ["That robot nickname is already in use on this desktop."]],
    ["tandrell-001", ["@tandrell-001"], ["That robot nickname is already in use on this desktop."]],
    ["\u200b", [], ["Robot nickname is required."]],
    ["@\u2060\ufeff", [], ["Robot nickname is required."]],
    ["@", [], ["Robot nickname is required."]],
    ["tandrell@", ["tandrell"], []],
  ])("%j against %o", (nickname, existing, problems) => {
    expect(validateLanRobotForm(form(nickname), existing)).toEqual(problems);
  });
});

// The core answers from the same table (tests/robots/owned_robot_service_test.cpp).
describe("nicknames as the core tells robots apart", () => {
  const table = nicknameCases as {
    one_robot: { a: string; b: string; one: boolean }[];
    no_robot: { nickname: string; none: boolean }[];
  };
  it.each(table.one_robot)("%j", ({ a, b, one }) => {
    expect(validateLanRobotForm(form(b), [a])).toEqual(one ? [NICKNAME_IN_USE] : []);
  });
  it.each(table.no_robot)("%j", ({ nickname, none }) => {
    expect(validateLanRobotForm(form(nickname), [])).toEqual(none ? [NICKNAME_REQUIRED] : []);
  });
});

describe("local dataset ids", () => {
  it.each([
    ["Tandrell", "whatever", "halvex-studio/tandrell"],
    [null, "My Robot #2", "halvex-studio/my-robot-2"],
    [null, "---", "halvex-studio/tandrell"],
    ["", "", "halvex-studio/tandrell"],
  ])("%j and %j give %s", (name, nickname, id) => {
    expect(buildLocalDatasetId(name, nickname)).toBe(id);
  });
  it.each([
    ["halvex-studio/tandrell", true],
    ["local/run-1", true],
    ["someone/dataset", false],
  ])("%s is local: %s", (id, local) => {
    expect(isLocalDatasetId(id)).toBe(local);
  });
});

describe("adding a LAN robot", () => {
  function core(writeFails: boolean) {
    return installFakeCore({
      upsert_robot_template: () => ({ id: "tpl-1", name: "Tandrell", robot_type: "tandrell" }),
      add_owned_robot: () => ({ id: "robot-1", robot_id: "tpl-1", nickname: "arm" }),
      write_remote_config: () => {
        if (writeFails) throw "Invalid nickname: path separators and null bytes are not allowed";
        return null;
      },
      delete_owned_robot: () => null,
    });
  }

  it("writes the robot's configuration and caches it", async () => {
    const fake = core(false);
    await expect(addLanRobot({ nickname: " arm ", host: " 10.0.0.9 ", leftArmPort: "", rightArmPort: "" })).resolves.toBe("robot-1");
    expect(fake.callsOf("upsert_robot_template")).toEqual([{ robotType: "tandrell", robotName: "Tandrell" }]);
    expect(fake.callsOf("add_owned_robot")).toEqual([{ request: { robot_id: "tpl-1", nickname: "arm" } }]);
    const config = { remote_ip: "10.0.0.9", remote_port: "22", left_arm_port: "", right_arm_port: "", keyboard: "tandrell_keyboard", fps: 30, display_data: false, record_rollout_data: true };
    expect(fake.callsOf("write_remote_config")).toEqual([{ nickname: "arm", config }]);
    expect(queryClient.getQueryData(remoteControlConfigKey("arm"))).toEqual(config);
    expect(fake.callsOf("delete_owned_robot")).toEqual([]);
  });

  it("removes the robot again when its configuration cannot be written", async () => {
    const fake = core(true);
    await expect(addLanRobot({ nickname: "arm", host: "10.0.0.9", leftArmPort: "", rightArmPort: "" })).rejects.toBe(
      "Invalid nickname: path separators and null bytes are not allowed",
    );
    expect(fake.callsOf("delete_owned_robot")).toEqual([{ id: "robot-1" }]);
    expect(queryClient.getQueryData(remoteControlConfigKey("arm"))).toBeUndefined();
  });
});

const discovery = (hosts: string[]): LanRobotDiscoveryResult => ({
  localIp: "192.168.7.20",
  subnet: "192.168.7.*",
  message: null,
  hosts: hosts.map((ipAddress) => ({ ipAddress, hostRunning: true, commandPort: 5555, observationPort: 5556, batteryData: null })),
});

describe("LAN discovery", () => {
  it("polls once per interval however many views want it, whenever they appeared", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const fake = installFakeCore({ discover_lan_robots: () => discovery([]) });
    const views = [renderHook(() => useLanRobotDiscovery(), { wrapper: PageHarness })];
    await waitFor(() => expect(views[0].result.current.data).toBeDefined());
    for (let i = 0; i < 2; i += 1) {
      await vi.advanceTimersByTimeAsync(2_000);
      views.push(renderHook(() => useLanRobotDiscovery(), { wrapper: PageHarness }));
    }
    // Fresh for 5 s: the later views reuse the first answer.
    expect(fake.callsOf("discover_lan_robots")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(LAN_DISCOVERY_INTERVAL_MS * 3 - 4_000);
    expect(fake.callsOf("discover_lan_robots")).toHaveLength(4);
    views.forEach((view) => view.unmount());
    await vi.advanceTimersByTimeAsync(LAN_DISCOVERY_INTERVAL_MS * 2);
    expect(fake.callsOf("discover_lan_robots")).toHaveLength(4);
  });

  it("never saves a discovered address for a robot the operator did not pick", async () => {
    const fake = installFakeCore({
      discover_lan_robots: () => discovery(["192.168.7.50"]),
      read_remote_config: () => ({ remote_ip: "", remote_port: "22", left_arm_port: "", right_arm_port: "", keyboard: "k", fps: 30 }),
      write_remote_config: () => null,
    });
    render(
      <PageHarness>
        <OwnedRobotCard entry={{ id: "r1", name: "Tandrell", nickname: "tandrell-050", robotType: "tandrell" }} removing={false} onRemove={() => {}} />
      </PageHarness>,
    );
    await waitFor(() => expect(fake.callsOf("discover_lan_robots")).toHaveLength(1));
    await waitFor(() => expect(fake.callsOf("read_remote_config")).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.getByTestId("robot-address").textContent).toBe("IP not configured");
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(fake.callsOf("write_remote_config")).toEqual([]);
  });

  it("never asks the core for the configuration of an empty nickname", async () => {
    const fake = installFakeCore({ read_remote_config: () => null });
    const view = renderHook(() => useGetRemoteConfig(""), { wrapper: PageHarness });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(view.result.current.fetchStatus).toBe("idle");
    expect(fake.callsOf("read_remote_config")).toEqual([]);
  });
});

describe("robot setup view", () => {
  it("reads a failed LAN discovery as offline, not as a check for ever under way", async () => {
    const fake = installFakeCore({
      discover_lan_robots: () => { throw "Failed to discover LAN robots: no network"; },
      read_remote_config: () => ({ remote_ip: "192.168.7.50", remote_port: "22", left_arm_port: "", right_arm_port: "", keyboard: "k", fps: 30 }),
      get_desktop_environment_settings: () => getDefaultDesktopEnvironmentSettings(),
      desktop_get_teleop_calibration_status: () => ({ isCalibrated: false, leftCalibrated: false, rightCalibrated: false, modifiedAt: null, calibrationPath: null }),
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const robot = { id: "r1", robot_id: "t1", nickname: "arm", robot: { id: "t1", name: "Tandrell", robot_type: "tandrell" } };
    render(<PageHarness><RobotSetupView robot={robot} focus={null} /></PageHarness>);
    await waitFor(() => expect(fake.callsOf("discover_lan_robots").length).toBeGreaterThan(0));
    fireEvent.click(await screen.findByText("Connection"));
    const status = await screen.findByTestId("connection-status");
    await waitFor(() => expect(status.textContent).toContain("Offline"), { timeout: 10_000 });
    expect(status.textContent).toContain("Host unknown");
    expect(status.textContent).not.toContain("Checking LAN...");
  }, 30_000);
});
