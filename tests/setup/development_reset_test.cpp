// The development form of the module reset: the fork is a git submodule of the application
// checkout and is moved to the newest release tag by git. The developer tool is copied under
// target/debug so it runs as a development build, from a working directory inside the checkout.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "setup/setup_fixtures.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_process;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;

const std::vector<std::string> kGitEnv = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
                                          "GIT_COMMITTER_EMAIL=t@t", "GIT_CONFIG_GLOBAL=/dev/null",
                                          "GIT_CONFIG_NOSYSTEM=1"};

std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "protocol.file.allow=always", "-C", dir.string()});
  auto out = run_process(args, kGitEnv);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

class DevelopmentReset : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fork's own repository with two releases; the application pins the older one.
    fs::create_directories(origin());
    git(origin(), {"init", "-q", "-b", "main"});
    write_file(origin() / "VERSION", "0.1.15");
    git(origin(), {"add", "."});
    git(origin(), {"commit", "-qm", "0.1.15"});
    git(origin(), {"tag", "halvex/0.1.15"});
    fs::create_directories(app());
    git(app(), {"init", "-q", "-b", "main"});
    git(app(), {"submodule", "add", "-q", origin().string(), "modules/lerobot-halvex"});
    git(app(), {"commit", "-qm", "pin the fork"});
    write_file(origin() / "VERSION", "0.1.16");
    git(origin(), {"commit", "-qam", "0.1.16"});
    git(origin(), {"tag", "halvex/0.1.16"});
    newest_ = test_support::run_process({"git", "-C", origin().string(), "rev-parse", "HEAD"}).out.substr(0, 40);

    fs::create_directories(app() / "target" / "debug");
    fs::copy_file(test_support::studio_invoke_path(), app() / "target" / "debug" / "studio-invoke");
    fs::create_directories(app() / "desktop");
    write_script(data() / "bin" / "uv", R"(#!/bin/sh
case "$1" in
  --version) exit 0 ;;
  venv) mkdir -p .venv/bin
        printf '#!/bin/sh\nexit 0\n' > .venv/bin/python
        printf '#!/bin/sh\nexit 0\n' > .venv/bin/tandrell-setup
        chmod 755 .venv/bin/python .venv/bin/tandrell-setup ;;
esac
exit 0
)");
    server_.routes().Get("/tags", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"([{{"name":"halvex/0.1.16","commit":{{"sha":"{}"}}}},{{"name":"halvex/0.1.15"}}])",
                                  listed_commit_),
                      "application/json");
    });
    server_.start();
  }

  fs::path origin() const { return root_ / "fork-origin"; }
  fs::path app() const { return root_ / "app"; }
  fs::path fork() const { return app() / "modules" / "lerobot-halvex"; }
  fs::path data() const { return root_ / "data"; }

  test_support::ProcessOutput invoke(const std::string& command) {
    auto env = kGitEnv;
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("TANDRELL_LEROBOT_TAGS_URL=" + server_.url("/tags"));
    return run_process({(app() / "target" / "debug" / "studio-invoke").string(), "--data-dir", data().string(), command},
                       env, app() / "desktop");
  }

  TempDir root_;
  test_support::LoopbackServer server_;
  std::string newest_;
  std::string listed_commit_;
};

TEST_F(DevelopmentReset, ChecksOutTheNewestTagAndReinstalls) {
  listed_commit_ = newest_;
  write_file(data() / "setup" / "lerobot_halvex_desktop_extras_installed", "ok");
  auto out = invoke("setup_reset");
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.16");
  EXPECT_EQ(git(fork(), {"describe", "--tags", "--exact-match"}), "halvex/0.1.16\n");
  EXPECT_EQ(read_file(data() / "setup" / "lerobot_halvex_installed"), "ok");
  EXPECT_FALSE(fs::exists(data() / "setup" / "lerobot_halvex_desktop_extras_installed"));
  auto check = invoke("setup_check");
  EXPECT_EQ(check.out, "{\"installed\":true,\"missing\":[]}\n") << check.err;
}

TEST_F(DevelopmentReset, ACommitAlreadyContainedSkipsTheCheckout) {
  // The listed commit is the pinned one, an ancestor of what is checked out.
  listed_commit_ = git(fork(), {"rev-parse", "HEAD"}).substr(0, 40);
  auto out = invoke("setup_reset");
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.15");
  EXPECT_EQ(read_file(data() / "setup" / "lerobot_halvex_installed"), "ok");
}

TEST_F(DevelopmentReset, FailedFetchKeepsTheMarkers) {
  listed_commit_ = newest_;
  write_file(data() / "setup" / "lerobot_halvex_installed", "ok");
  fs::remove_all(origin());
  auto out = invoke("setup_reset");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.out.starts_with("\"git fetch tags")) << out.out;
  EXPECT_EQ(read_file(data() / "setup" / "lerobot_halvex_installed"), "ok");
}

}  // namespace
}  // namespace studio
