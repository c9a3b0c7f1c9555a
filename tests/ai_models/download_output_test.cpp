// What a download keeps of its script: a bounded tail of each stream however much the script
// writes, and a helper that left the script's group (output on /dev/null, deaf to TERM) ends
// with the download because it was recorded while the script ran.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "ai_models/ai_model_fixture.hpp"
#include "modules/ai_model/services/script_output.hpp"
#include "services/process/child_process.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

// Writes `bytes` of `fill` to `fd` in large blocks, then `tail`, then closes it.
std::thread writer(UniqueFd fd, std::size_t bytes, char fill, std::string tail) {
  return std::thread([fd = std::move(fd), bytes, fill, tail = std::move(tail)]() mutable {
    const std::string block(1 << 20, fill);
    auto put = [&](std::string_view text) {
      while (!text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      if (!put(std::string_view(block).substr(0, n))) return;
      left -= n;
    }
    put(tail);
  });
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(ScriptOutput, HoldsABoundedTailOfEachStreamAndStillReadsTheLinesAfterAFlood) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  const std::string progress = R"({"event":"progress","progress":50})";
  // 200 MB without a line break, then a line; 50 MB of errors ending in the message.
  std::thread out = writer(std::move(out_write), 200u << 20, 'x', "\n" + progress + "\n");
  std::thread err = writer(std::move(err_write), 50u << 20, 'e', "\nRepository Not Found");
  ScriptOutput output(std::move(out_read), std::move(err_read));
  std::vector<std::string> lines;
  std::size_t most_held = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (output.open() && std::chrono::steady_clock::now() < deadline) {
    output.read_for(100ms, [&](std::string_view line) { lines.emplace_back(line); });
    most_held = std::max(most_held, output.held_bytes());
  }
  out.join();
  err.join();
  ASSERT_FALSE(output.open()) << "timed out after 120 s reading 250 MB";
  // The cut line is skipped whole, the line after it arrives intact.
  EXPECT_EQ(lines, std::vector<std::string>{progress});
  EXPECT_LE(most_held, 4 * ScriptOutput::kKeptBytes) << "held at most";
  const std::string tail = output.take_err_text();
  EXPECT_EQ(tail.size(), ScriptOutput::kKeptBytes);
  EXPECT_TRUE(tail.ends_with("eee\nRepository Not Found")) << tail.substr(tail.size() - 40);
}

class DownloadOutput : public AiModelFixture {
 protected:
  void SetUp() override {
    AiModelFixture::SetUp();
    install_fake_python();
  }
  void TearDown() override {
    if (AiModelService::model_download_status(app_).running) (void)AiModelService::cancel_model_download(app_);
    EXPECT_TRUE(finished(kWaitBound));
  }
};

TEST_F(DownloadOutput, AFloodingScriptEndsInABoundedError) {
  write_plan("org/flood", {"@flood 209715200 52428800", "@stderr Repository Not Found", "@exit 1"});
  ASSERT_EQ(AiModelService::start_model_download(app_, "org/flood", std::nullopt),
            CommandResult(std::string("Model download started")));
  ASSERT_TRUE(finished(120s)) << "the flooding download to end";
  const Json s = status();
  ASSERT_EQ(s["status"], "error") << s.dump().substr(0, 200);
  const std::string error = s["error"].get<std::string>();
  EXPECT_LE(error.size(), ScriptOutput::kKeptBytes);
  EXPECT_TRUE(error.ends_with("eeeRepository Not Found"))
      << error.substr(error.size() - std::min<std::size_t>(40, error.size()));
  for (const auto& event : progress_events())
    // Its message and its error, each a tail.
    EXPECT_LE(event.dump().size(), 2 * ScriptOutput::kKeptBytes + 1024)
        << "an event of " << event.dump().size() << " bytes";
}

TEST_F(DownloadOutput, AHelperThatLeftTheScriptsTreeEndsWithTheDownload) {
  write_plan("org/detached", {"@detached", "@exit 0"});
  ASSERT_EQ(AiModelService::start_model_download(app_, "org/detached", std::nullopt),
            CommandResult(std::string("Model download started")));
  // Past the script's own 30 s wait for the record, so a download that never recorded the
  // helper fails on the helper below.
  ASSERT_TRUE(finished(2 * kWaitBound)) << "the download to end";
  const std::string pid_text = read_file(venv_bin() / "detached.pid");
  ASSERT_FALSE(pid_text.empty()) << "the helper never started";
  const auto helper = static_cast<pid_t>(std::stol(pid_text));
  const bool left = process_running(helper);
  if (left) ::kill(helper, SIGKILL);
  EXPECT_FALSE(left) << "the helper outlived the download";
  EXPECT_EQ(status()["status"], "completed");
}

}  // namespace
}  // namespace studio
