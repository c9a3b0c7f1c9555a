#include "core/shell.hpp"
#include "kiosk/kiosk_fixture.hpp"
#include "kiosk/loopback_listener.hpp"
#include "modules/control/controllers/page_lost/page_lost.hpp"

namespace studio {
namespace {

using namespace test_support;

class KioskPageLost : public KioskFixture {};

// The host runs and manual control holds "w" when the page dies: the bridge is told at once
// that nothing is held, and the host and the bridge run on for the page that comes back.
TEST_F(KioskPageLost, TheBridgeGetsTheEmptyKeySetAndTheHostAndBridgeRunOn) {
  write_host({});
  ASSERT_TRUE(invoke("start_kiosk_host", R"({"nickname":"tandrell"})"));
  uv_.set_program_for("tandrell-manual-drive", {});
  auto started = invoke("start_kiosk_manual_drive", R"({"nickname":"tandrell"})");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(uv_.wait_for_runs(1, 30s));
  const auto run = uv_.runs().at(0);
  LoopbackListener bridge(port_arg(run));
  ASSERT_TRUE(bridge.bound());
  ASSERT_TRUE(invoke("set_kiosk_manual_drive_keys", R"({"nickname":"tandrell","keys":["w"]})"));
  ASSERT_TRUE(bridge.receives_keys({"w"}));

  release_keys_of_lost_page(app_, WindowEvent{"main", WindowEventKind::PageLost, "exceeded its memory limit"});

  auto released = bridge.receive();
  ASSERT_TRUE(released) << "a datagram reached the bridge after the page was lost";
  EXPECT_EQ((*released)["nickname"], "tandrell");
  EXPECT_EQ((*released)["pressed_keys"], Json::array());
  std::this_thread::sleep_for(400ms);  // two monitor looks, had anything been stopped
  EXPECT_EQ(host_entries(), 1u);
  EXPECT_EQ(drive_->size(), 1u);
  EXPECT_TRUE(process_running(run.uv_pid));
  EXPECT_TRUE(payloads("kiosk-manual-drive-shutdown").empty());
  // The page that comes back drives the same bridge.
  ASSERT_TRUE(invoke("set_kiosk_manual_drive_keys", R"({"nickname":"tandrell","keys":["a"]})"));
  EXPECT_TRUE(bridge.receives_keys({"a"}));

  auto log = read_lines(data() / "logs" / "window.log");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("[window] The page of window main was lost (exceeded its memory limit); every held key was "
                        "released: 1 manual drive bridge(s), 0 key-state file(s)"),
            std::string::npos)
      << log[0];
}

}  // namespace
}  // namespace studio
