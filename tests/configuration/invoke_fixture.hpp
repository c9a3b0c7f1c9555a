#pragma once
// A temporary HOME and application data directory, and one command through the developer tool.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/support.hpp"

namespace studio::test_support {

struct Invocation {
  int exit_code = -1;
  Json reply;
  std::string out;
  std::string err;
};

class InvokeFixture : public ::testing::Test {
 protected:
  TempDir home;

  std::filesystem::path data_dir() const { return home.path() / "data"; }
  std::filesystem::path cache_dir() const { return home.path() / ".cache" / "huggingface" / "lerobot"; }

  // Extra "NAME=value" entries go on top of HOME.
  Invocation invoke(const std::string& command, const std::string& args_json,
                    std::vector<std::string> extra_env = {}) const {
    extra_env.push_back("HOME=" + home.path().string());
    auto run = run_process({studio_invoke_path(), "--data-dir", data_dir().string(), command, args_json}, extra_env);
    Invocation result{run.exit_code, Json(), run.out, run.err};
    auto parsed = parse_json(run.out);
    if (parsed) result.reply = *parsed;
    return result;
  }
};

}  // namespace studio::test_support
