/*
 * Checks what may be handed to the system to open. check_open_url judges an address by its text
 * alone, while check_open_path compares a path with a list of permitted folders on disk, so its
 * test first builds real folders, files and links in a temporary directory. Both return an error
 * that repeats the refused input.
 */
#include "web/opener_policy.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace studio {
namespace {

using studio::test_support::TempDir;
using studio::test_support::write_file;

TEST(OpenerPolicy, OnlyWebAndMailAddresses) {
  // The scheme must be http, https or mailto, in either case, and something must follow it. A
  // blank or line break inside the address is refused even under a permitted scheme.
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

TEST(OpenerPolicy, OnlyTheFoldersTheProgramNamesThemselves) {
  TempDir tmp;
  auto logs = tmp / "data/logs";
  auto models = tmp / "cache/ai_models";
  auto modules = tmp / "project/modules";
  std::filesystem::create_directories(logs / "old");
  std::filesystem::create_directories(models);
  std::filesystem::create_directories(modules / "lerobot-halvex");
  std::filesystem::create_directories(tmp / "elsewhere");
  write_file(logs / "frontend.log", "line\n");
  write_file(logs / "launcher.desktop", "[Desktop Entry]\n");
  write_file(modules / "lerobot-halvex/install.sh", "#!/bin/sh\n");
  write_file(modules / "lerobot-halvex/notes.txt", "notes\n");
  // One link leads from inside a permitted folder to the outside, the other from outside to a
  // permitted folder. Together they show that a link is judged by its target, not by where it
  // lies.
  std::filesystem::create_directory_symlink(tmp / "elsewhere", logs / "escape");
  std::filesystem::create_directory_symlink(logs, tmp / "logs-link");
  std::vector<std::filesystem::path> allowed = {logs, models, modules};

  // Only the listed folders themselves pass, not their parents or anything within them. The path
  // with two ".." climbs from data/logs to the temporary root and ends in "elsewhere". The
  // relative "data/logs" is refused although it spells the end of a permitted path.
  struct Case {
    std::filesystem::path path;
    bool allowed;
  } cases[] = {
      {logs, true},
      {models, true},
      {modules, true},
      {logs / ".", true},
      {tmp / "logs-link", true},  // the same folder by another name
      {logs / "old", false},
      {logs / "frontend.log", false},
      {logs / "launcher.desktop", false},
      {logs / "escape", false},
      {modules / "lerobot-halvex", false},
      {modules / "lerobot-halvex/install.sh", false},
      {modules / "lerobot-halvex/notes.txt", false},
      {logs / ".." / ".." / "elsewhere", false},
      {tmp / "data", false},
      {"/bin/sh", false},
      {"data/logs", false},
  };
  for (const auto& c : cases) {
    auto r = check_open_path(c.path.string(), allowed);
    EXPECT_EQ(r.has_value(), c.allowed) << c.path;
    if (!c.allowed) {
      EXPECT_EQ(r.error(), "Not allowed to open path " + c.path.string());
    }
  }
  // Done after the table, which still expects this folder to open. Being listed is not enough: the
  // folder must also exist when it is asked for.
  std::filesystem::remove_all(models);
  EXPECT_FALSE(check_open_path(models.string(), allowed));
}

}  // namespace
}  // namespace studio
