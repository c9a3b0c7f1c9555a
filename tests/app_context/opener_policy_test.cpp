#include "web/opener_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.hpp"

namespace studio {
namespace {

using studio::test_support::TempDir;
using studio::test_support::write_file;

TEST(OpenerPolicy, OnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://halvex.example/store", true},
      {"http://localhost:3000/", true},
      {"HTTPS://example.com", true},
      {"mailto:support@halvex.example", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tel:+123", false},
      {"smb://server/share", false},
      {"https://", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n--arg", false},
      {"/usr/bin/xterm", false},
      {"mailto:", false},
  };
  for (const auto& c : cases) {
    auto r = check_open_url(c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST(OpenerPolicy, OnlyTheProgramsOwnFoldersAndNothingToRun) {
  TempDir tmp;
  auto logs = tmp / "data/logs";
  auto models = tmp / "cache/ai_models";
  std::filesystem::create_directories(logs / "old");
  std::filesystem::create_directories(models);
  std::filesystem::create_directories(tmp / "elsewhere");
  write_file(logs / "frontend.log", "line\n");
  write_file(logs / "run.sh", "#!/bin/sh\n");
  ::chmod((logs / "run.sh").c_str(), 0755);
  write_file(logs / "launcher.desktop", "[Desktop Entry]\n");
  std::filesystem::create_directory_symlink(tmp / "elsewhere", logs / "escape");
  std::vector<std::filesystem::path> allowed = {logs, models};

  struct Case {
    std::filesystem::path path;
    bool allowed;
  } cases[] = {
      {logs, true},
      {models, true},
      {logs / "old", true},
      {logs / "frontend.log", true},
      {logs / "run.sh", false},
      {logs / "launcher.desktop", false},
      {logs / "escape", false},
      {logs / ".." / ".." / "elsewhere", false},
      {tmp / "data", false},
      {tmp / "elsewhere", false},
      {"/bin/sh", false},
      {"data/logs", false},
  };
  for (const auto& c : cases) {
    auto r = check_open_path(c.path.string(), allowed);
    EXPECT_EQ(r.has_value(), c.allowed) << c.path;
  }
  EXPECT_FALSE(check_open_path((logs / "missing").string(), allowed));
}

}  // namespace
}  // namespace studio
