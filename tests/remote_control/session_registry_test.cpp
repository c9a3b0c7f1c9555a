#include <gtest/gtest.h>

#include <memory>

#include "modules/control/services/session/session_registry.hpp"

namespace studio {
namespace {

// A start that refuses a second one must also refuse while a stop is still under way: the
// stop may take the session out between the start's wait for endings and its reservation.
TEST(SessionRegistry, AStartIsRefusedWhileTheNicknameRunsOrIsStillEnding) {
  SessionRegistry registry;
  auto end = std::make_shared<SessionEnd>();

  EXPECT_TRUE(registry.reserve_start("bot")) << "free";
  registry.insert("bot", std::make_shared<SessionEntry>());
  EXPECT_FALSE(registry.reserve_start("bot")) << "running";
  ASSERT_TRUE(registry.take_for_stop("bot", end));
  EXPECT_FALSE(registry.reserve_start("bot")) << "ending";
  EXPECT_TRUE(registry.reserve_start("other")) << "another nickname";
  registry.finish_stop("bot", end);
  EXPECT_TRUE(end->wait_for(std::chrono::milliseconds(0))) << "waiters go on";
  EXPECT_TRUE(registry.reserve_start("bot")) << "stopped";
}

}  // namespace
}  // namespace studio
