#pragma once
// The running test again, in a process of its own: the suite's executable filtered to that one
// test. A test can so be another program (one that leaves an operation running and ends), or
// run with mounts of its own (a private mount namespace, by util-linux unshare), where it may
// make device nodes, bind mounts and its own /run/lock without touching the machine's.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace studio::test_support {

// True in the run that `rerun_test` started for the current test.
bool in_rerun();

struct RerunOutcome {
  bool passed = false;
  bool skipped = false;
  std::string output;  // both streams of the run, for a failure message
};

// Runs the current test again and waits for it (kProgramRunBound); `env` adds variables
// ("NAME=value"). With `private_mounts` the run has a mount namespace of its own.
RerunOutcome rerun_test(bool private_mounts, const std::vector<std::string>& env = {});

// For a test that must run with mounts of its own: outside, runs it in a private mount
// namespace, reports what became of it as the current test's outcome and says false (the
// test is done); in that run, says true. Skips the test, saying why, where the machine gives
// no mount namespaces.
bool in_private_mount_namespace();

// What the running suite starts or reads: its own executable, the tools and the checkout
// ctest names in its environment.
std::vector<std::filesystem::path> paths_the_suite_runs();

// Mounts a fresh tmpfs over `at` (a system folder such as /tmp or /run/lock) in this mount
// namespace and binds back inside it the top folder of each of `keep` that lay below it, so
// a suite whose checkout or build lies there still reaches them. Read-only (MS_RDONLY in
// `flags`) once they are back.
std::expected<void, std::string> mount_fresh_folder(const std::filesystem::path& at, unsigned long flags,
                                                    const std::string& options,
                                                    const std::vector<std::filesystem::path>& keep = paths_the_suite_runs());

}  // namespace studio::test_support
