#include "support/rerun.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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

const std::vector<std::string> kPrivateMounts = {"unshare", "--mount", "--propagation", "private", "--"};

// Why this machine gives no private mount namespace, or nothing.
const std::string& mount_namespace_missing() {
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

RerunOutcome rerun_test(bool private_mounts, const std::vector<std::string>& env) {
  std::vector<std::string> argv;
  if (private_mounts) argv = kPrivateMounts;
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=" + current_test_name());
  argv.push_back("--gtest_color=no");
  std::vector<std::string> extra = env;
  extra.push_back(std::string(kRerunVariable) + "=" + current_test_name());
  auto run = run_process(argv, extra);
  RerunOutcome outcome;
  outcome.output = run.out + run.err;
  outcome.skipped = run.exit_code == 0 && run.out.find("[  SKIPPED ] 1 test") != std::string::npos;
  outcome.passed = run.exit_code == 0 && !outcome.skipped && run.out.find("[  PASSED  ] 1 test") != std::string::npos;
  return outcome;
}

bool in_private_mount_namespace() {
  if (in_rerun()) return true;
  if (const auto& why = mount_namespace_missing(); !why.empty()) {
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

}  // namespace studio::test_support
