/*
 * Runs the current test again in a child copy of this test program and reads the outcome from its
 * output. The child knows itself by STUDIO_RERUN, which holds the test's full name. There
 * in_private_mount_namespace() returns true and the test body goes on; in the first process it
 * returns false with the child's result already reported, and the body must be left.
 * mount_fresh_folder() changes the mounts of the namespace it is called in, so it belongs in the
 * rerun.
 */
#include "support/rerun.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "support/support.hpp"

namespace studio::test_support {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRerunVariable = "STUDIO_RERUN";

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// Private propagation keeps mounts made in the child from spreading to the namespace it was copied
// from.
const std::vector<std::string> kPrivateMounts = {"unshare", "--mount", "--propagation", "private", "--"};

// Why this machine gives no private mount namespace, or nothing.
const std::string& mount_namespace_missing() {
  // Probed once per process by running `true` under unshare; a failed exit and a failed start both
  // become the reason, which later calls reuse.
  static std::once_flag probed;
  static std::string why;
  std::call_once(probed, [] {
    std::vector<std::string> argv = kPrivateMounts;
    argv.push_back("true");
    try {
      auto probe = run_process(argv);
      if (probe.exit_code != 0) why = "unshare --mount failed (needs root): " + probe.err;
    } catch (const std::exception& e) {
      why = std::string("unshare cannot run: ") + e.what();
    }
  });
  return why;
}

}  // namespace

bool in_rerun() {
  const char* rerun = std::getenv(kRerunVariable);
  return rerun && rerun == current_test_name();
}

// Must be called from within a running test, as the name of that test is both the filter and the
// mark for the child.
RerunOutcome rerun_test(bool private_mounts, const std::vector<std::string>& env) {
  std::vector<std::string> argv;
  if (private_mounts) argv = kPrivateMounts;
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=" + current_test_name());
  // Colour codes would come between the result tags and the counts that are searched for below.
  argv.push_back("--gtest_color=no");
  std::vector<std::string> extra = env;
  extra.push_back(std::string(kRerunVariable) + "=" + current_test_name());
  // A part of a sharded suite would hand the one filtered test to the first part only.
  extra.push_back("GTEST_TOTAL_SHARDS=1");
  extra.push_back("GTEST_SHARD_INDEX=0");
  auto run = run_process(argv, extra);
  RerunOutcome outcome;
  outcome.output = run.out + run.err;
  // GoogleTest exits with 0 for a skipped test, and also when the filter matches nothing, so the
  // exit code alone proves no pass. Asking for "1 test" rules out the summary's "0 tests".
  outcome.skipped = run.exit_code == 0 && run.out.find("[  SKIPPED ] 1 test") != std::string::npos;
  outcome.passed = run.exit_code == 0 && !outcome.skipped && run.out.find("[  PASSED  ] 1 test") != std::string::npos;
  return outcome;
}

bool in_private_mount_namespace() {
  if (in_rerun()) return true;
  if (const auto& why = mount_namespace_missing(); !why.empty()) {
    // GTEST_SKIP returns from the function it stands in without a value, which a bool function
    // cannot do; the lambda takes that return, and the skip still counts for the test.
    [&] { GTEST_SKIP() << "no private mount namespace here: " << why; }();
    return false;
  }
  auto outcome = rerun_test(true);
  if (outcome.skipped) {
    [&] { GTEST_SKIP() << "skipped in its mount namespace:\n" << outcome.output; }();
  } else if (!outcome.passed) {
    ADD_FAILURE() << "the test failed in its private mount namespace:\n" << outcome.output;
  }
  return false;
}

// A mount over a folder above one of these would hide it from the suite; mount_fresh_folder() can
// be given them as `keep`.
std::vector<fs::path> paths_the_suite_runs() {
  std::vector<fs::path> paths{fs::read_symlink("/proc/self/exe")};
  for (const char* name : {"STUDIO_INVOKE", "STUDIO_PRODUCT", "STUDIO_BUNDLE_PACKER", "STUDIO_SOURCE_DIR"}) {
    if (const char* value = std::getenv(name); value && *value) paths.emplace_back(value);
  }
  return paths;
}

std::expected<void, std::string> mount_fresh_folder(const fs::path& at, unsigned long flags, const std::string& options,
                                                    const std::vector<fs::path>& keep) {
  auto fail = [&](const std::string& what) {
    return std::unexpected(what + ": " + std::strerror(errno));
  };
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(at, ec);
  if (ec) return std::unexpected("failed to resolve " + at.string() + ": " + ec.message());
  // The first name below the folder of each kept path: binding that back keeps all beneath it.
  std::vector<fs::path> tops;
  for (const auto& path : keep) {
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) continue;
    const fs::path below = resolved.lexically_relative(folder);
    // For the folder /tmp, /tmp/a/b gives a/b and so the name a; /home/x gives ../home/x and is
    // left out, as is /tmp itself. Paths that share a first name are bound once.
    if (below.empty() || *below.begin() == "." || *below.begin() == "..") continue;
    if (std::find(tops.begin(), tops.end(), *below.begin()) == tops.end()) tops.push_back(*below.begin());
  }
  // Opened before the mount hides it: what lay below is reached through this descriptor after.
  const int hidden = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (hidden < 0) return fail("failed to open " + folder.string());
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_hidden{hidden};
  // Mounted writable at first even when MS_RDONLY is asked for, as the mount points for the kept
  // names must still be created in it.
  if (::mount("none", folder.c_str(), "tmpfs", flags & ~MS_RDONLY, options.c_str()) != 0)
    return fail("failed to mount a tmpfs over " + folder.string());
  for (const auto& top : tops) {
    const std::string source = "/proc/self/fd/" + std::to_string(hidden) + "/" + top.string();
    const fs::path target = folder / top;
    // A bind needs a target of the same kind as its source: a folder for a folder, an empty file
    // for anything else.
    if (fs::is_directory(source)) fs::create_directory(target, ec);
    else ::close(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return fail("failed to bring " + target.string() + " back");
  }
  // The binds are mounts of other file systems, so this leaves them as writable as they were.
  if ((flags & MS_RDONLY) &&
      ::mount("none", folder.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) != 0)
    return fail("failed to make " + folder.string() + " read-only");
  return {};
}

}  // namespace studio::test_support
