// A test that mounts a fresh folder over a system folder (/tmp, /run/lock) still reaches the
// programs it runs when the checkout or build lies below that folder, as a clone under /tmp does.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/rerun.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

TEST(MountedFolders, AFreshFolderKeepsWhatTheSuiteRunsBelowIt) {
  if (!in_private_mount_namespace()) return;
  struct Case {
    const char* what;
    unsigned long flags;
    bool writable;
  };
  const Case cases[] = {
      {"a writable folder", 0, true},
      {"a read-only folder", MS_RDONLY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path system = root / "system";
    const fs::path tool = system / "clone with blank" / "build" / "tool";
    fs::create_directories(tool.parent_path());
    write_file(tool, "#!/bin/sh\necho reached\n");
    fs::permissions(tool, fs::perms::owner_all);
    write_file(system / "left-behind", "");
    fs::create_directories(root / "elsewhere");

    auto mounted = mount_fresh_folder(system, c.flags, "mode=0755", {tool, root / "elsewhere" / "x"});
    ASSERT_TRUE(mounted.has_value()) << mounted.error();
    struct Unmount {
      fs::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{system};

    if (fs::exists(tool)) {
      auto run = run_process({tool.string()});
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, "reached\n");
    } else {
      ADD_FAILURE() << "the kept program is not reachable under the fresh folder";
    }
    EXPECT_FALSE(fs::exists(system / "left-behind")) << "the folder is not fresh";
    EXPECT_FALSE(fs::exists(system / "elsewhere")) << "a path outside the folder was brought in";
    std::ofstream(system / "written") << "x";
    EXPECT_EQ(fs::exists(system / "written"), c.writable);
  }
}

}  // namespace
}  // namespace studio
