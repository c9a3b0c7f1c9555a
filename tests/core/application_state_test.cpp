/*
 * Checks that running operations and shared objects belong to one application or registry, not to
 * the whole process. The first test has several threads ask one StateRegistry for the same type
 * and expects a single instance. The others build two applications side by side: a claim on the
 * first must block a second claim there, yet leave the other application free to claim, report
 * nothing running and have nothing to cancel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/application.hpp"
#include "core/state_registry.hpp"
#include "modules/ai_model/services/ai_model_service.hpp"
#include "services/setup/desktop_runtime_install.hpp"
#include "services/setup/kiosk_update_service.hpp"
#include "services/setup/setup_progress.hpp"
#include "shell/headless/headless_shell.hpp"

namespace studio {
namespace {

struct Counted {
  // Atomic because constructors may run on several threads at once. Static, so the test resets it
  // before counting.
  static inline std::atomic<int> made{0};
  Counted() { ++made; }
  int value = 0;
};

TEST(StateRegistryObtain, MakesOneInstanceAndKeepsAManagedOne) {
  StateRegistry states;
  Counted::made = 0;
  std::vector<std::shared_ptr<Counted>> seen(8);
  std::vector<std::thread> threads;
  // The vector is sized beforehand, so each thread writes to its own element and no reference
  // moves. Joining comes before the reads below, which would otherwise race with the writes.
  for (auto& slot : seen) threads.emplace_back([&states, &slot] { slot = states.obtain<Counted>(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counted::made, 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(states.get<Counted>(), seen.front());

  StateRegistry managed;
  auto mine = std::make_shared<Counted>();
  mine->value = 7;
  ASSERT_TRUE(managed.manage(mine));
  EXPECT_EQ(managed.obtain<Counted>(), mine);
}

// What an application claims for one operation; the token keeps a claim that is an object.
using Claim = std::function<std::expected<std::shared_ptr<void>, std::string>(Application&)>;

std::expected<std::shared_ptr<void>, std::string> held(std::expected<void, std::string> claimed) {
  if (!claimed) return std::unexpected(claimed.error());
  // A null pointer is still a success: the expected holds a value, and the test checks that, not
  // the pointer.
  return nullptr;
}

TEST(ApplicationState, TwoApplicationsInOneProcessKeepTheirOwn) {
  struct Case {
    const char* what;
    Claim claim;
    std::string refused;
  };
  const Case cases[] = {
      {"desktop setup record",
       [](Application& app) { return held(LocalSetupService::begin_desktop_setup(app, "repair")); },
       "A desktop runtime operation is already running."},
      {"kiosk update record", [](Application& app) { return held(KioskUpdateService::begin(app, "app")); },
       "A kiosk update is already running."},
      {"desktop install slot",
       [](Application& app) -> std::expected<std::shared_ptr<void>, std::string> {
         // `first` in the loop below holds this token until the case ends, so the slot is still
         // taken when the second claim is made.
         auto slot = InstallSlot::claim(app);
         if (!slot) return std::unexpected(slot.error());
         return std::shared_ptr<void>(std::move(*slot));
       },
       "A desktop runtime operation is already running."},
      {"model download",
       [](Application& app) { return held(AiModelService::begin_model_download(app, "org/model", std::nullopt)); },
       "A model download is already running for org/model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Shells are declared before the applications built on them, so they are destroyed after them.
    HeadlessShell shell_a(std::nullopt), shell_b(std::nullopt);
    Application a(shell_a), b(shell_b);
    auto first = c.claim(a);
    ASSERT_TRUE(first) << first.error();
    auto again = c.claim(a);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.refused);
    auto other = c.claim(b);
    EXPECT_TRUE(other) << other.error();
  }
}

TEST(ApplicationState, APollSeesOnlyItsOwnApplication) {
  HeadlessShell shell_a(std::nullopt), shell_b(std::nullopt);
  Application a(shell_a), b(shell_b);
  ASSERT_TRUE(LocalSetupService::begin_desktop_setup(a, "update"));
  EXPECT_TRUE(LocalSetupService::desktop_setup_progress(a).running);
  EXPECT_FALSE(LocalSetupService::desktop_setup_progress(b).running);

  ASSERT_TRUE(AiModelService::begin_model_download(a, "org/model", std::nullopt));
  EXPECT_TRUE(AiModelService::model_download_status(a).running);
  EXPECT_FALSE(AiModelService::model_download_status(b).running);
  EXPECT_EQ(AiModelService::cancel_model_download(b).error(), "There is no active model download to cancel.");
}

}  // namespace
}  // namespace studio
