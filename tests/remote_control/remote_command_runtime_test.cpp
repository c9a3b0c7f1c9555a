/*
 * Checks what a uv-run program is launched with: its executable, working directory and
 * environment. The first test passes build_runtime_env a hand-made environment block, so its
 * result does not depend on the machine. The fixture tests call resolve_uv_runtime on a temporary
 * project root and data directory, where they plant the checkout and a stub uv script. The project
 * root override outlives a single test object, so it is set before each fixture test and
 * redirected after it.
 */
#include <gtest/gtest.h>

#include "core/application.hpp"
#include "modules/control/services/session/remote_command_runtime.hpp"
#include "services/directory/directory_service.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_script;

TEST(RuntimeEnvironment, VirtualEnvironmentPathAndDisplayOnTopOfTheProgramsEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> base;
    const char* path_env;
    std::map<std::string, std::string> expected;
  };
  const std::string bin = "/p/modules/lerobot-halvex/.venv/bin";
  // In the first case DISPLAY=:7 gives way to :0 and bin goes in front of the old PATH. A null and
  // an empty path_env both give bin followed by a colon. The last case splits X=a=b at its first
  // equals sign, and drops an entry whether the bad bytes are in its value or its name.
  const Case cases[] = {
      {"PATH set",
       {"HOME=/home/u", "PATH=/usr/bin:/bin", "DISPLAY=:7"},
       "/usr/bin:/bin",
       {{"DISPLAY", ":0"},
        {"HOME", "/home/u"},
        {"PATH", bin + ":/usr/bin:/bin"},
        {"VIRTUAL_ENV", "/p/modules/lerobot-halvex/.venv"}}},
      {"PATH unset leaves a lone colon",
       {"A=1"},
       nullptr,
       {{"A", "1"}, {"DISPLAY", ":0"}, {"PATH", bin + ":"}, {"VIRTUAL_ENV", "/p/modules/lerobot-halvex/.venv"}}},
      {"values with '=' kept, entries that are not text left out",
       {"X=a=b", "BAD=\xff\xfe", "\xc3=1", "EMPTY="},
       "",
       {{"DISPLAY", ":0"},
        {"EMPTY", ""},
        {"PATH", bin + ":"},
        {"VIRTUAL_ENV", "/p/modules/lerobot-halvex/.venv"},
        {"X", "a=b"}}},
  };
  for (const auto& c : cases) {
    // The block needs writable char pointers, so the const case is copied; storage must not grow
    // once they are taken.
    std::vector<std::string> storage = c.base;
    std::vector<char*> env;
    for (auto& e : storage) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(build_runtime_env(env.data(), "/p/modules/lerobot-halvex", bin, c.path_env), c.expected) << c.name;
  }
}

class RuntimeResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(checkout());
    DirectoryService::set_project_root_override(root_.path() / "project");
    shell_.set_resource_dir(root_.path() / "res");
  }
  void TearDown() override { DirectoryService::set_project_root_override(root_.path() / "gone"); }
  fs::path checkout() const { return root_.path() / "project" / "modules" / "lerobot-halvex"; }
  fs::path managed_uv() const { return root_.path() / "data" / "bin" / "uv"; }

  // shell_ takes its path from root_ and app_ takes shell_, so this order matters; destruction
  // runs in reverse.
  TempDir root_;
  HeadlessShell shell_{root_.path() / "data"};
  Application app_{shell_};
};

TEST_F(RuntimeResolution, ManagedUvAndCheckoutMakeTheRuntime) {
  write_script(managed_uv(), "#!/bin/sh\nexit 0\n");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  auto runtime = resolve_uv_runtime(app_);
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(runtime->uv_program, managed_uv().string());
  EXPECT_EQ(runtime->working_dir, checkout().string());
  EXPECT_EQ(runtime->env.at("VIRTUAL_ENV"), (checkout() / ".venv").string());
  EXPECT_EQ(runtime->env.at("PATH"), (checkout() / ".venv" / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(runtime->env.at("DISPLAY"), ":0");
}

TEST_F(RuntimeResolution, UvAndProjectRootErrorsPassThroughUnchanged) {
  write_script(managed_uv(), "#!/bin/sh\nexit 1\n");
  auto runtime = resolve_uv_runtime(app_);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), "Existing uv binary is not usable: " + managed_uv().string());

  // The stub uv still exits 1, yet the project root error comes back, so the root is resolved
  // before uv is checked.
  fs::remove_all(checkout());
  ScopedEnv no_root("TANDRELL_PROJECT_ROOT", std::nullopt);
  runtime = resolve_uv_runtime(app_);
  ASSERT_FALSE(runtime);
  EXPECT_TRUE(runtime.error().starts_with("Project root not found. Expected modules/lerobot-halvex in one of: "))
      << runtime.error();
}

}  // namespace
}  // namespace studio
