#pragma once
// The running test again, in a process of its own: the suite's executable filtered to that one
// test. A test can so be another program (one that leaves an operation running and ends), or
// run with mounts of its own (a private mount namespace, by util-linux unshare), where it may
// make device nodes, bind mounts and its own /run/lock without touching the machine's.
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

}  // namespace studio::test_support
