// However the kiosk host ends (it crashes, it is stopped, the program quits), nothing it started
// is left running once the end is told, helpers that left its group or were started as its stop
// began included; a process the program started outside it lives on.
#include <signal.h>

#include <sstream>

#include <gtest/gtest.h>

#include "kiosk/kiosk_fixture.hpp"
#include "modules/control/services/kiosk_control/kiosk_host_service.hpp"
#include "operation_end/watched.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

class KioskHostEnd : public KioskFixture {};

// The marker entry in an environment listing ("NAME=VALUE" lines).
std::string marker_in(const std::string& listing) {
  const std::string name = std::string(kOrphanWatchMarker) + "=";
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(name)) return line;
  return "";
}

TEST_F(KioskHostEnd, NothingTheHostStartedOutlivesItsEnd) {
  ASSERT_TRUE(kWatching) << "the orphan watch did not start";
  // Long enough for the host to start its last helper and go by itself after TERM.
  host_->host_timings.graceful_wait = 3s;
  enum class End { Crash, Stop, Quit };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"the host crashes", End::Crash},
      {"the host is stopped", End::Stop},
      {"the program quits", End::Quit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path d = dir.path();
    write_script(d / "late.sh", "#!/bin/sh\n" + helper_lines(d, "late", false));
    // A stop's TERM starts one more helper before the host goes.
    write_script(host_program(), "#!/bin/sh\ntrap '' PIPE\nenv > '" + (d / "host.env").string() + "'\n" +
                                     "trap \"/bin/sh '" + (d / "late.sh").string() + "'; exit 0\" TERM\n" +
                                     helper_lines(d, "deaf", false) + helper_lines(d, "double", true) +
                                     "echo ready\necho $$ > '" + (d / "host.part").string() + "'\nmv '" +
                                     (d / "host.part").string() + "' '" + (d / "host").string() + "'\n" +
                                     "while :; do [ -f '" + (d / "crash").string() +
                                     "' ] && kill -SEGV $$; sleep 0.05; done\n");
    auto bystander = start_unmarked_process();
    ASSERT_TRUE(bystander) << "the unmarked process did not start";
    const std::size_t ends_before = payloads("kiosk-host-stop-success").size();
    ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"r1"})"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(d / "host"); }, kWaitBound, "the host and its helpers"));
    const std::string marker = marker_in(read_file(d / "host.env"));
    ASSERT_FALSE(marker.empty()) << "the host carries no marker";

    switch (c.end) {
      case End::Crash:
        write_file(d / "crash", "");
        EXPECT_TRUE(wait_until([&] { return payloads("kiosk-host-stop-success").size() > ends_before; }, kWaitBound,
                               "the host's death to be told"));
        break;
      case End::Stop:
        EXPECT_TRUE(invoke("stop_kiosk_host", R"({"nickname":"r1"})"));
        break;
      case End::Quit:
        KioskHostService::stop_kiosk_hosts_at_quit(app_, db_, *host_);
        break;
    }
    EXPECT_EQ(marked_left(marker), "") << "left after the end";
    for (const char* helper : {"deaf", "double"}) EXPECT_TRUE(fs::exists(d / helper)) << helper << " never ran";
    if (c.end != End::Crash) {
      EXPECT_TRUE(fs::exists(d / "late")) << "no helper was started as the stop began";
    }
    EXPECT_TRUE(bystander->running()) << "the unmarked process was stopped too";
    bystander->signal(SIGKILL);
    kill_marked(marker);
    EXPECT_TRUE(wait_until([&] { return host_entries() == 0; }, kWaitBound, "the host to leave its registry"));
  }
}

}  // namespace
}  // namespace studio
