// The kiosk commands through the developer session tool and the real kiosk start-up: the
// fake uv as managed uv, a fake host in the virtual environment, a probe of the responder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json.hpp"
#include "services/process/program_runner.hpp"
#include "support/fake_uv.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

// Probes the responder on loopback until stopped; remembers whether any reply said a host ran.
class Prober {
 public:
  Prober() {
    thread_ = std::thread([this] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(42111);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      while (!stop_) {
        ::sendto(fd, "TANDRELL_DISCOVER_V1", 20, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        char buffer[2048];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          auto reply = parse_json(std::string(buffer, static_cast<std::size_t>(n)));
          if (reply && (*reply)["host_running"] == Json(true)) saw_running_ = true;
          if (reply && (*reply)["host_running"] == Json(false)) saw_idle_ = true;
        }
        std::this_thread::sleep_for(50ms);
      }
      ::close(fd);
    });
  }
  ~Prober() {
    stop_ = true;
    thread_.join();
  }
  bool saw_running() const { return saw_running_; }
  bool saw_idle() const { return saw_idle_; }

 private:
  std::atomic<bool> stop_{false}, saw_running_{false}, saw_idle_{false};
  std::thread thread_;
};

TEST(KioskSessionTool, HostBridgeAndTorqueReleaseInOneSession) {
  TempDir root;
  const fs::path data = root.path() / "data";
  const fs::path project = root.path() / "project";
  const fs::path bin = project / "modules" / "lerobot-halvex" / ".venv" / "bin";
  fs::create_directories(bin);
  write_script(bin / "tandrell-host", "#!/bin/sh\necho ready\nwhile :; do sleep 0.05; done\n");
  FakeUv uv(data / "bin");
  uv.set_program_for("tandrell-manual-drive", {.stdout_lines = {"bridge up"}});
  uv.set_program_for("-m", {.run_ticks = 0});

  const std::string script = R"(start_kiosk_host {"nickname":"r1"}
@wait kiosk-host-log 10000 HOST] ready
@wait never-sent 1500
is_kiosk_host_active {"nickname":"r1"}
start_kiosk_manual_drive {"nickname":"r1"}
@wait kiosk-host-log 10000 MANUAL bridge up
set_kiosk_manual_drive_keys {"nickname":"r1","keys":["W","x"]}
untorque_kiosk_robot_arms {"nickname":"r1"}
is_kiosk_host_active {"nickname":"r1"}
)";
  Prober prober;
  RunOptions options;
  options.spawn.argv = {(fs::path(studio_invoke_path()).parent_path() / "studio-session").string(), "--kiosk",
                        "--data-dir", data.string(), "--events"};
  options.spawn.env = {{"HOME", (root.path() / "home").string()},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"TANDRELL_PROJECT_ROOT", project.string()}};
  options.input = script;
  options.timeout = 60s;
  auto out = ProgramRunner::run(std::move(options));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->status.code, 0) << out->stderr_text;

  std::vector<std::string> answers, events;
  std::string line;
  for (char c : out->stdout_text) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    (line.starts_with("event ") ? events : answers).push_back(line);
    line.clear();
  }
  const std::vector<std::string> expected = {
      R"(ok "Robot starting for nickname: r1")",
      "ok @wait",
      "timeout @wait",
      "ok true",
      R"(ok "Manual drive bridge started for nickname: r1")",
      "ok @wait",
      "ok null",
      R"(ok "Untorqued both arms.")",
      "ok false",
  };
  EXPECT_EQ(answers, expected) << out->stdout_text;
  EXPECT_TRUE(prober.saw_running()) << "no discovery reply said the host runs";

  auto has = [&](const std::string& text) {
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(R"(event kiosk-host-log "[[r1] HOST] ready")"));
  EXPECT_TRUE(has(R"(event kiosk-host-start-success {"message":"Kiosk host started successfully","nickname":"r1","pid":)"));
  EXPECT_TRUE(has(R"(event kiosk-host-log "[r1] Running untorque utility: uv run --no-sync -m lerobot_robot_tandrell.robots.tandrell.modules.torque.untorque --id=r1")"));
  EXPECT_TRUE(has(R"(event kiosk-host-log "[r1] Untorqued both arms.")"));
  EXPECT_FALSE(has("kiosk-manual-drive-shutdown"));
  EXPECT_FALSE(has("kiosk-host-stop-success")) << "the torque release stops the host without events";
  for (pid_t pid : processes_mentioning(root.path().string())) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace studio
