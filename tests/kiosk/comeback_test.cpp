// The product executable as a robot starts it, on a computer whose display is dead: the kiosk
// comes back after each end without a quit, five times within ten minutes, then stays down
// and says why on standard error and in its log; the desktop is started once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(KioskComeback, ADeadDisplayBringsItBackFiveTimesThenItStaysDown) {
  const char* product = std::getenv("STUDIO_PRODUCT");
  ASSERT_NE(product, nullptr) << "STUDIO_PRODUCT names the product executable (set by ctest)";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t starts;
    int exit_code;
  };
  const Case cases[] = {
      {"kiosk", {"--kiosk"}, 6, 1},
      {"desktop", {}, 1, 1},
  };
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv no_mode("TANDRELL_APP_MODE", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    std::vector<std::string> argv{product};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = run_process(argv, {"HOME=" + home.path().string(),
                                        "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                        "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                                        "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                        "TANDRELL_LOCK_DIR=" + (home.path() / "locks").string()});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // Each start, the first and every comeback, says its mode first.
    EXPECT_EQ(count_of(run.out, "kiosk_detected="), c.starts) << run.out;
    const std::string comeback = "The studio ended without a quit (exit status 1); it starts again";
    const std::string down =
        "The studio ended without a quit (exit status 1) after coming back 5 times within 10 minutes; it stays down "
        "until it is started again.";
    EXPECT_EQ(count_of(run.err, comeback), c.starts - 1) << run.err;
    EXPECT_EQ(count_of(run.err, down), c.starts > 1 ? 1u : 0u) << run.err;
    for (std::size_t n = 1; n < c.starts; ++n)
      EXPECT_EQ(count_of(run.err, fmt::format("(comeback {} of at most 5 within 10 minutes)", n)), 1u) << run.err;
    const std::string log = read_file(home.path() / "data" / "com.halvex.studio" / "logs" / "comeback.log");
    EXPECT_EQ(count_of(log, comeback), c.starts - 1) << log;
    EXPECT_EQ(count_of(log, down), c.starts > 1 ? 1u : 0u) << log;
  }
}

}  // namespace
}  // namespace studio
