#pragma once
// The robot's checkout as the kiosk suites need it, made by the test: an application origin
// with the library fork as submodule modules/lerobot-halvex, a library origin with release
// tags, a clone of the application (the kiosk checkout, set as the project root), a fake
// sudo first on PATH that records its arguments and working directory, and a loopback
// server with the two tag listings.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "services/directory/directory_service.hpp"
#include "services/setup/kiosk_update_service.hpp"
#include "setup/setup_fixtures.hpp"
#include "support/support.hpp"

namespace studio::test_support {

namespace kiosk_fs = std::filesystem;

class KioskCheckout : public ::testing::Test {
 public:
  void SetUp() override {
    write_file(root_ / "gitconfig",
               "[user]\n\tname = t\n\temail = t@t\n[protocol \"file\"]\n\tallow = always\n[advice]\n\tdetachedHead = false\n");
    write_script(root_ / "bin" / "sudo", fmt::format(R"SH(#!/bin/sh
D='{}'
printf '%s\n' "$PWD" "$@" > "$D/sudo.args"
while [ -e "$D/sudo.hold" ]; do sleep 0.02; done
[ -e "$D/sudo.out" ] && cat "$D/sudo.out" >&2
[ -e "$D/sudo.exit" ] && exit "$(cat "$D/sudo.exit")"
exit 0
)SH",
                                                     root_.path().string()));

    // The library with two releases; the application pins the older one.
    library_commits_.push_back(commit_release(library_origin(), "halvex/0.1.0", true));
    git(app_origin(), {"init", "-q", "-b", "main"});
    write_file(app_origin() / "setup" / "kiosk" / "setup.py", "print('setup')\n");
    git(app_origin(), {"add", "."});
    git(app_origin(), {"submodule", "add", "-q", library_origin().string(), "modules/lerobot-halvex"});
    git(app_origin(), {"commit", "-qm", "kiosk 1.0.0"});
    git(app_origin(), {"tag", "kiosk/1.0.0"});
    library_commits_.push_back(commit_release(library_origin(), "halvex/0.2.0", false));
    git(root_.path(), {"clone", "-q", "--recurse-submodules", app_origin().string(), checkout().string()});

    server_.routes().Get("/app-tags", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = app_status_;
      res.set_content(app_tags_, "application/json");
    });
    server_.routes().Get("/lib-tags", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = library_status_;
      res.set_content(library_tags_, "application/json");
    });
    server_.start();
    app_url_.emplace("TANDRELL_KIOSK_APP_TAGS_URL", server_.url("/app-tags"));
    library_url_.emplace("TANDRELL_KIOSK_LEROBOT_TAGS_URL", server_.url("/lib-tags"));
    list_library({{"halvex/0.2.0", library_commits_[1]}});
    list_app({{"kiosk/1.0.0", head(checkout())}});
    DirectoryService::set_project_root_override(checkout());
    KioskUpdateService::allow_local_remotes_for_tests(true);
  }
  void TearDown() override { KioskUpdateService::allow_local_remotes_for_tests(false); }

  std::string git(const kiosk_fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    kiosk_fs::create_directories(dir);
    auto out = run_process(args);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  }
  std::string head(const kiosk_fs::path& dir) { return git(dir, {"rev-parse", "HEAD"}).substr(0, 40); }

  // A commit of the library writing `tag` into VERSION, tagged with it; its id.
  std::string commit_release(const kiosk_fs::path& repo, const std::string& tag, bool first) {
    if (first) git(repo, {"init", "-q", "-b", "main"});
    write_file(repo / "VERSION", tag);
    git(repo, {"add", "."});
    git(repo, {"commit", "-qm", tag});
    git(repo, {"tag", tag});
    return head(repo);
  }

  using Listing = std::vector<std::pair<std::string, std::string>>;  // name, commit ("" for none)
  static std::string listing_json(const Listing& tags) {
    std::string out = "[";
    for (const auto& [name, commit] : tags) {
      if (out.size() > 1) out += ",";
      out += commit.empty() ? fmt::format(R"({{"name":"{}"}})", name)
                            : fmt::format(R"({{"name":"{}","commit":{{"sha":"{}"}}}})", name, commit);
    }
    return out + "]";
  }
  void list_library(const Listing& tags, int status = 200) {
    std::lock_guard lock(mutex_);
    library_tags_ = listing_json(tags);
    library_status_ = status;
  }
  void list_app(const Listing& tags, int status = 200) {
    std::lock_guard lock(mutex_);
    app_tags_ = listing_json(tags);
    app_status_ = status;
  }

  kiosk_fs::path library_origin() const { return root_ / "lib-origin"; }
  kiosk_fs::path app_origin() const { return root_ / "app-origin"; }
  kiosk_fs::path checkout() const { return root_ / "checkout"; }
  kiosk_fs::path library() const { return checkout() / "modules" / "lerobot-halvex"; }
  kiosk_fs::path fake(const std::string& name) const { return root_ / name; }

  TempDir root_;
  ScopedEnv git_config_{"GIT_CONFIG_GLOBAL", (root_.path() / "gitconfig").string()};
  ScopedEnv git_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv path_{"PATH", (root_.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv ref_{"TANDRELL_KIOSK_UPDATE_REF", std::nullopt};
  ScopedEnv app_prefix_{"TANDRELL_KIOSK_APP_TAG_PREFIX", std::nullopt};
  ScopedEnv library_prefix_{"TANDRELL_KIOSK_LEROBOT_TAG_PREFIX", std::nullopt};
  LoopbackServer server_;
  std::optional<ScopedEnv> app_url_, library_url_;  // once the server has its port
  std::vector<std::string> library_commits_;        // of halvex/0.1.0, halvex/0.2.0
  std::mutex mutex_;
  std::string app_tags_ = "[]", library_tags_ = "[]";
  int app_status_ = 200, library_status_ = 200;
};

}  // namespace studio::test_support
