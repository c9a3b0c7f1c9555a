#pragma once
// Shared set-up of the socket suites: fake system tools first on PATH and responders bound to
// loopback addresses with scripted battery readings.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/control/services/kiosk_control/discovery_responder_service.hpp"
#include "support/support.hpp"

namespace studio::test_support {

// `pgrep` answers with the status in pgrep_status (1: no external host) unless removed; with
// listed pids it prints them, one a line, as the real tool does for its matches.
class FakeTools {
 public:
  FakeTools() : path_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")) {
    set_pgrep_status(1);
  }
  void set_pgrep_status(int status, const std::vector<int>& pids = {}) {
    std::string script = "#!/bin/sh\n";
    for (int pid : pids) script += "echo " + std::to_string(pid) + "\n";
    write_script(dir_.path() / "bin" / "pgrep", script + "exit " + std::to_string(status) + "\n");
  }
  void remove_pgrep() { std::filesystem::remove(dir_.path() / "bin" / "pgrep"); }
  std::filesystem::path bin_dir() const { return dir_.path() / "bin"; }
  void write_tool(const std::string& name, const std::string& script) { write_script(dir_.path() / "bin" / name, script); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// Battery readings handed out in order; once they run out every call fails.
class ScriptedBattery {
 public:
  void push(std::expected<BatteryData, std::string> result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
  }
  int calls() const { return calls_; }
  std::function<std::expected<BatteryData, std::string>()> reader() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++calls_;
      if (results_.empty()) return std::expected<BatteryData, std::string>(std::unexpected(std::string("no gauge")));
      auto next = results_.front();
      results_.pop_front();
      return next;
    };
  }
  // Waits until the refresh thread has called the reader `count` times in all.
  bool wait_for_calls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (calls_ < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::expected<BatteryData, std::string>> results_;
  std::atomic<int> calls_{0};
};

struct RunningResponder {
  std::shared_ptr<KioskHostProcess> host = std::make_shared<KioskHostProcess>();
  std::unique_ptr<ScriptedBattery> battery = std::make_unique<ScriptedBattery>();
  std::unique_ptr<DiscoveryResponder> responder;
  std::string ip;

  std::uint16_t port() const { return responder->port(); }
};

inline RunningResponder start_responder(const std::string& ip,
                                        std::chrono::milliseconds battery_period = std::chrono::milliseconds(10),
                                        std::optional<BatteryData> first_reading = std::nullopt) {
  RunningResponder r;
  r.ip = ip;
  if (first_reading) r.battery->push(*first_reading);
  DiscoveryResponderOptions options;
  options.bind_address = ip;
  options.port = 0;
  options.read_timeout = std::chrono::milliseconds(50);
  options.battery_refresh_period = battery_period;
  options.read_battery = r.battery->reader();
  auto bound = DiscoveryResponder::bind(r.host, options);
  if (!bound) throw std::runtime_error(bound.error());
  r.responder = std::move(*bound);
  r.responder->start_threads();
  if (first_reading) r.battery->wait_for_calls(1);
  return r;
}

inline void add_host_entry(KioskHostProcess& host, const std::string& nickname) {
  host.insert(nickname, std::make_shared<SessionEntry>());
}

}  // namespace studio::test_support
