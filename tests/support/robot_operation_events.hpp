#pragma once
// The "robot-operation" events a headless program sent, read the way a page follows them:
// per robot and kind, in order.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/bounded_wait.hpp"

namespace studio::test_support {

// The events of `robot`'s runs of `kind`, oldest first.
inline std::vector<Json> operation_events(const HeadlessShell& shell, const std::string& robot,
                                          const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : shell.events())
    if (e.name == "robot-operation" && e.payload.value("robot", "") == robot && e.payload.value("kind", "") == kind)
      out.push_back(e.payload);
  return out;
}

inline std::vector<std::string> operation_phases(const HeadlessShell& shell, const std::string& robot,
                                                 const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& payload : operation_events(shell, robot, kind)) out.push_back(payload.value("phase", "?"));
  return out;
}

inline ::testing::AssertionResult wait_for_operation_phase(const HeadlessShell& shell, const std::string& robot,
                                                           const std::string& kind, const std::string& phase,
                                                           std::chrono::milliseconds bound = kWaitBound) {
  return wait_until(
      [&] {
        auto seen = operation_phases(shell, robot, kind);
        return std::find(seen.begin(), seen.end(), phase) != seen.end();
      },
      bound, robot + "'s " + kind + " \"" + phase + "\" event");
}

// The end of the run, failing unless exactly one end was told and every other phase had none.
inline std::optional<Json> only_end(const HeadlessShell& shell, const std::string& robot, const std::string& kind) {
  std::optional<Json> end;
  int ends = 0;
  for (const auto& payload : operation_events(shell, robot, kind)) {
    const bool ended = payload.value("phase", "") == "ended";
    EXPECT_EQ(payload.at("end").is_null(), !ended) << payload.dump();
    if (!ended) continue;
    ++ends;
    end = payload.at("end");
  }
  EXPECT_EQ(ends, 1) << "ends told for " << robot << "'s " << kind;
  return end;
}

// {"exitCode", "how", "message"} as the event writes it.
inline Json operation_end(const char* how, std::optional<int> exit_code, std::optional<std::string> message) {
  return Json{{"exitCode", exit_code ? Json(*exit_code) : Json(nullptr)},
              {"how", how},
              {"message", message ? Json(*message) : Json(nullptr)}};
}

// One row of `get_robot_operations`.
inline Json operation_row(const std::string& robot, const char* kind, const char* phase) {
  return Json{{"kind", kind}, {"phase", phase}, {"robot", robot}};
}

}  // namespace studio::test_support
