// The command through the real program: a desktop-mode studio-invoke finds a kiosk-mode
// instance (studio-session, kept running by its open standard input) in this namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.hpp"
#include "udp_peer.hpp"

// POSIX leaves this declaration to the program. BackgroundProgram copies the list into the child's
// environment.
extern char** environ;

namespace studio {
namespace {

using namespace std::chrono_literals;
using namespace studio::test_support;

// Takes studio-session from the directory of studio-invoke, so both programs must be built into
// the same place.
std::filesystem::path session_path() {
  return std::filesystem::path(studio_invoke_path()).parent_path() / "studio-session";
}

// A program running in the background with its standard input held open; closing the input
// ends a studio-session.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    const std::filesystem::path& log) {
    int in[2];
    // With O_CLOEXEC the child keeps only the copy made on descriptor 0. If it inherited the
    // writing end as well, closing ours would never give it end of file and it would not stop.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to follow the opening of descriptor 1, so that errors land in the same log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // These hold bare pointers into the strings of env and argv_copy, so they are filled only once
    // those vectors are complete; later growth could move the strings. Both lists must end with a
    // null pointer.
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    input_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  // Closing the input asks the program to end, and 100 waits of 20 ms give it about two seconds
  // before SIGKILL. If the loop has already collected the child, the next waitpid returns -1, not
  // 0, so no signal goes to a process id that may belong to another program by then.
  ~BackgroundProgram() {
    close(input_);
    int status;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

class DiscoveryCommandTest : public ::testing::Test {
 protected:
  DiscoveryCommandTest() {
    write_script(dir_ / "bin" / "pgrep", "#!/bin/sh\nexit 1\n");
    write_script(dir_ / "bin" / "ifconfig",
                 "#!/bin/sh\necho 'lo: inet 127.0.0.1 netmask 255.0.0.0'\n"
                 "echo 'eth0: inet 169.254.3.4 inet 192.168.7.20 netmask 255.255.255.0'\n");
    // Leaves out both capacities and max_error, which the expected JSON shows as 0.0, 0.0 and 0.
    write_script(dir_ / "kiosk" / "modules" / "lerobot-halvex" / ".venv" / "bin" / "tandrell-battery",
                 "#!/bin/sh\necho '{\"voltage\":12.3,\"current_a\":0.5,\"state_of_charge\":77}'\n");
    path_ = "PATH=" + (dir_ / "bin").string() + ":" + std::getenv("PATH");
  }

  ProcessOutput discover(const std::string& targets) {
    return run_process({studio_invoke_path(), "--data-dir", (dir_ / "desktop").string(), "discover_lan_robots"},
                       {path_, "TANDRELL_DISCOVERY_TARGETS=" + targets});
  }

  // Probes until the kiosk instance answers with a battery reading.
  bool wait_for_kiosk_responder() {
    UdpPeer probe;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      // Sent again in each round, because a datagram that arrives before the responder has bound
      // its port is lost.
      probe.send_to("127.0.0.1", 42111, "TANDRELL_DISCOVER_V1");
      auto reply = probe.receive(100ms);
      // The opening brace matters: a reply sent before the first reading has no battery object,
      // and the wait goes on.
      if (reply && reply->bytes.find("\"battery_data\":{") != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(DiscoveryCommandTest, DesktopFindsTheKioskInstance) {
  BackgroundProgram kiosk({session_path().string(), "--kiosk", "--data-dir", (dir_ / "kiosk-data").string()},
                          {path_, "TANDRELL_PROJECT_ROOT=" + (dir_ / "kiosk").string()}, dir_ / "kiosk.log");
  // Without this wait the exact comparison below could meet a kiosk that is not listening yet or
  // has no reading.
  ASSERT_TRUE(wait_for_kiosk_responder()) << read_file(dir_ / "kiosk.log");

  auto found = discover("127.0.0.1:42111");
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out,
            R"({"localIp":"192.168.7.20","subnet":"192.168.7.*","hosts":[{"ipAddress":"127.0.0.1","hostRunning":false,)"
            R"("commandPort":5555,"observationPort":5556,"source":"udp-discovery","protocolVersion":null,"robotName":null,)"
            R"("nickname":null,"robotType":"tandrell","hostname":null,"capabilities":null,"batteryData":{"voltage":12.3,)"
            R"("current_a":0.5,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,"state_of_charge":77,"max_error":0,)"
            R"("error":null}}],"message":null})"
            "\n");

  // A second kiosk instance cannot have the port and says so, but starts.
  auto second = run_process({studio_invoke_path(), "--kiosk", "--data-dir", (dir_ / "kiosk-data-2").string(),
                             "get_log_dir"},
                            {path_, "TANDRELL_PROJECT_ROOT=" + (dir_ / "kiosk").string()});
  // The first kiosk lives until the end of the test and still holds the port, so the failed bind
  // is reported on stderr while the command itself succeeds.
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("Failed to start kiosk discovery responder: Failed to bind kiosk discovery responder "
                            "socket: Address already in use (os error 98)"),
            std::string::npos)
      << second.err;
}

TEST_F(DiscoveryCommandTest, NobodyAnswersOrNoPrivateAddress) {
  // No kiosk runs in this test. Silence is a normal result, with exit code 0 and an explanation in
  // `message`.
  auto nobody = discover("127.0.0.1:42111");
  EXPECT_EQ(nobody.exit_code, 0) << nobody.err;
  EXPECT_EQ(nobody.out,
            R"({"localIp":"192.168.7.20","subnet":"192.168.7.*","hosts":[],"message":"No robots replied to the )"
            R"(Tandrell LAN discovery broadcast. Make sure the robot is powered on, on the same network, and running )"
            R"(the discovery service."})"
            "\n");

  // Overwrites the tool in the directory path_ already names, so the next run sees a machine with
  // loopback only.
  write_script(dir_ / "bin" / "ifconfig", "#!/bin/sh\necho 'lo: inet 127.0.0.1'\n");
  auto no_address = discover("127.0.0.1:42111");
  // A failed command exits with 1 and prints its error on stdout as a JSON string, hence the
  // quotes in the expected text.
  EXPECT_EQ(no_address.exit_code, 1);
  EXPECT_EQ(no_address.out,
            "\"Unable to detect a private LAN address on this desktop. Connect to the same network as the robot and "
            "try again.\"\n");
}

}  // namespace
}  // namespace studio
