#include <gtest/gtest.h>

#include "core/application.hpp"
#include "services/setup/desktop_runtime_layout.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_lines;
using test_support::TempDir;
using test_support::write_script;

TEST(DesktopRuntimeLayout, PathsUnderTheAppDataDirectory) {
  TempDir dir;
  HeadlessShell shell(dir / "data");
  Application app(shell);
  auto layout = LocalSetupService::desktop_runtime_layout(app);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->installed_marker, dir / "data" / "setup" / "lerobot_halvex_installed");
  EXPECT_EQ(layout->archive_file, dir / "data" / "setup" / "lerobot-halvex.zip");
  EXPECT_EQ(layout->python, dir / "data" / "modules" / "lerobot-halvex" / ".venv" / "bin" / "python");
  EXPECT_EQ(LocalSetupService::resolve_lerobot_dir(app), dir / "data" / "modules" / "lerobot-halvex");

  HeadlessShell no_data(std::nullopt);
  Application without(no_data);
  EXPECT_EQ(LocalSetupService::resolve_lerobot_dir(without), std::nullopt);
  EXPECT_EQ(LocalSetupService::desktop_runtime_layout(without).error(), "Failed to get app data directory: unknown path");
  LocalSetupService::write_setup_log(without, "dropped");  // nothing to write to, nothing reported
}

TEST(DesktopRuntimeLayout, PythonProbeAndSetupLog) {
  TempDir dir;
  write_script(dir / "good", "#!/bin/sh\n[ \"$1\" = --version ] && [ \"$PYTHONUTF8\" = 1 ] && exit 0\nexit 1\n");
  write_script(dir / "bad", "#!/bin/sh\nexit 1\n");
  EXPECT_TRUE(LocalSetupService::python_path_is_usable(dir / "good"));
  EXPECT_FALSE(LocalSetupService::python_path_is_usable(dir / "bad"));
  EXPECT_FALSE(LocalSetupService::python_path_is_usable(dir / "missing"));

  HeadlessShell shell(dir / "data");
  Application app(shell);
  LocalSetupService::write_setup_log(app, "uv venv failed: boom");
  auto lines = read_lines(dir / "data" / "logs" / "setup.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" [setup] uv venv failed: boom")) << lines[0];
}

}  // namespace
}  // namespace studio
