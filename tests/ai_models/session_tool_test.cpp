// The model library through the session tool and the real start-up: one program up for a
// whole flow, the stand-in python as the virtual environment's interpreter.
#include <fmt/format.h>

#include "ai_models/ai_model_fixture.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

// Everything lives under one temporary root: the data folder passed on the command line and the
// home folder passed in the environment. No state is left over from another test.
class ModelSessionTool : public ::testing::Test {
 protected:
  fs::path data() const { return root_.path() / "data"; }
  fs::path bin() const { return data() / "modules" / "lerobot-halvex" / ".venv" / "bin"; }
  // This path has to agree with the HOME set in run_session, since the session derives its cache
  // folder from there and the test fills and inspects the same tree.
  fs::path cache_root() const { return root_.path() / "home" / ".cache" / "huggingface" / "lerobot" / "ai_models"; }

  // Writes one step per line beside the interpreter. The plans used here are named after the
  // repository id with its slash turned into an underscore, so org/model-a reads plan-org_model-a.
  void write_plan(const std::string& name, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(bin() / ("plan-" + name), text);
  }

  // Feeds all commands as one block of input and returns once the process has ended, so nothing
  // can be adjusted midway. Any pacing has to be written into the input as @wait lines.
  ProgramOutput run_session(const std::string& input) {
    RunOptions options;
    // The session tool is expected in the same folder as the invoke tool, whose path the test
    // support knows.
    options.spawn.argv = {(fs::path(studio_invoke_path()).parent_path() / "studio-session").string(), "--data-dir",
                          data().string(), "--events"};
    options.spawn.env = {{"HOME", (root_.path() / "home").string()},
                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"TANDRELL_PROJECT_ROOT", std::nullopt}};
    options.input = input;
    options.timeout = 120s;
    auto out = ProgramRunner::run(std::move(options));
    // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
    // here and an empty output goes back to the caller.
    EXPECT_TRUE(out) << out.error();
    return out ? *out : ProgramOutput{};
  }

  TempDir root_;
};

TEST_F(ModelSessionTool, LibrarySyncDownloadAndCancelInOneSession) {
  fs::create_directories(bin());
  write_script(bin() / "python", kFakePython);
  // The plan ends without a "completed" event, yet the test expects one last, so that status is
  // not among the lines replayed here.
  write_plan("org_model-a",
             {R"({"event":"progress","status":"starting","progress":0,"downloaded_bytes":0,"total_bytes":20,"file_count":1})",
              R"({"event":"progress","status":"downloading","progress":50,"downloaded_bytes":10,"total_bytes":20})",
              R"({"event":"progress","status":"stalled","progress":50,"downloaded_bytes":10,"total_bytes":20,"stall_seconds":30})",
              "@file config.json {}"});
  // The partial file is written before the progress event, so it exists by the time the session
  // sees the event. The long sleep then keeps the download running while the competing request and
  // the cancel arrive.
  write_plan("org_slow", {"@file .cache/huggingface/download/w.bin.1.incomplete part",
                          R"({"event":"progress","status":"downloading","progress":5,"downloaded_bytes":4,"total_bytes":80})",
                          "@sleep 30"});
  // Two different layouts must both count as a model: a numbered checkpoint folder, and a
  // pretrained_model folder with a config.
  write_file(cache_root() / "org" / "policy" / "checkpoints" / "000500" / "x", "");
  write_file(cache_root() / "org" / "other" / "pretrained_model" / "config.json", "{}");
  write_file(cache_root() / ".trash" / "old" / "config.json", "{}");

  std::string input;
  for (int i = 0; i < 45; ++i)
    input += fmt::format(
        R"(add_ai_model {{"model":{{"id":"m{:02}","name":"n{}","model_path":"/p/{}","created_at":"2026-01-01T10:{:02}:00Z"}}}})"
        "\n",
        i, i, i, i);
  // These 20 commands are answered in order after the 45 adds, and the checks below address them
  // by position from 0 to 19. Inserting or removing a line shifts every later index. The waits
  // hold back the commands that depend on a download's state: without the one for org/slow, the
  // next two could arrive before it had reported any progress.
  input += R"(get_ai_models_paginated {"pagination":{}}
get_ai_models_paginated {"pagination":{"page":3,"page_size":20}}
get_ai_models_paginated {"pagination":{"page":4}}
delete_ai_model {"id":"m44"}
delete_ai_model {"id":"m44"}
get_ai_model {"id":"m44"}
sync_ai_models_from_cache
sync_ai_models_from_cache
download_ai_model_from_huggingface {"repoId":"org/model-a"}
@wait ai-model-download-progress 20000 "status":"completed"
get_ai_model_download_status
get_ai_models_paginated {"pagination":{}}
download_ai_model_from_huggingface {"repoId":"org/slow","modelName":"m"}
@wait ai-model-download-progress 20000 "repoId":"org/slow","speedBps"
download_ai_model_from_huggingface {"repoId":"org/other"}
cancel_ai_model_download
@wait ai-model-download-progress 20000 "status":"cancelled"
get_ai_model_download_status
cancel_ai_model_download
get_ai_model_cache_path
)";
  auto out = run_session(input);
  ASSERT_EQ(out.status.code, 0) << out.stderr_text;

  std::vector<std::string> answers;
  std::vector<Json> events;
  std::istringstream lines(out.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    // The prefix with its trailing space is 33 characters long, so substr(33) leaves just the
    // JSON. Other events are dropped, which keeps the answers aligned with the commands.
    if (line.starts_with("event ai-model-download-progress ")) events.push_back(*parse_json(line.substr(33)));
    else if (!line.starts_with("event ")) answers.push_back(line);
  }
  // A missing or extra answer would make every index below wrong, so the count is settled first.
  ASSERT_EQ(answers.size(), 45u + 20u) << out.stdout_text;
  for (int i = 0; i < 45; ++i) EXPECT_TRUE(answers[i].starts_with("ok {\"id\":\"m")) << answers[i];
  // Takes the position of a command after the adds, expects success and parses what follows the
  // three characters of "ok ". Answers that should be errors are compared as whole lines instead.
  auto reply = [&](std::size_t i) {
    EXPECT_TRUE(answers[45 + i].starts_with("ok ")) << answers[45 + i];
    return *parse_json(answers[45 + i].substr(3));
  };

  auto first = reply(0);
  EXPECT_EQ(first["total"], 45);
  EXPECT_EQ(first["data"].size(), 20u);
  EXPECT_EQ(first["data"][0]["id"], "m44");
  EXPECT_EQ(first["total_pages"], 3);
  EXPECT_EQ(first["has_next"], true);
  EXPECT_EQ(first["has_previous"], false);
  auto third = reply(1);
  EXPECT_EQ(third["data"].size(), 5u);
  EXPECT_EQ(third["data"][4]["id"], "m00");
  EXPECT_EQ(third["has_next"], false);
  EXPECT_EQ(reply(2)["data"].size(), 0u);
  EXPECT_EQ(reply(3), true);
  EXPECT_EQ(reply(4), true);
  EXPECT_EQ(reply(5), nullptr);
  // Two models in the tree (the hidden one is not); the 44 live hand-made rows have no folder.
  EXPECT_EQ(answers[45 + 6], R"(ok {"added":2,"updated":0,"restored":0,"removed":44})");
  // A second sync over an unchanged tree must find nothing to do.
  EXPECT_EQ(answers[45 + 7], R"(ok {"added":0,"updated":0,"restored":0,"removed":0})");

  EXPECT_EQ(answers[45 + 8], R"(ok "Model download started")");
  EXPECT_EQ(answers[45 + 9], "ok @wait");
  auto done = reply(10);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["progress"], 100);
  EXPECT_EQ(done["running"], false);
  auto listed = reply(11);
  // The two synced models plus the downloaded one; the 44 removed rows no longer count.
  EXPECT_EQ(listed["total"], 3);
  bool model_listed = false;
  // The row's position is not assumed, so the whole page is searched. Without a modelName the
  // folder is the repository name alone, here model-a.
  for (const auto& row : listed["data"]) model_listed |= row["model_path"] == (cache_root() / "model-a").string();
  EXPECT_TRUE(model_listed) << listed;

  // Repeats of the same status in a row collapse into one, so the number of progress events does
  // not matter. A return to an earlier status would still show up.
  std::vector<std::string> phases;
  for (const auto& e : events)
    if (e["repoId"] == "org/model-a" && (phases.empty() || phases.back() != e["status"]))
      phases.push_back(e["status"].get<std::string>());
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "downloading", "stalled", "completed"}));

  EXPECT_EQ(answers[45 + 12], R"(ok "Model download started")");
  EXPECT_EQ(answers[45 + 13], "ok @wait");
  EXPECT_EQ(answers[45 + 14], R"(err "A model download is already running for org/slow.")");
  // The cancel itself answers null at once; the outcome is read from the event and the status that
  // follow.
  EXPECT_EQ(answers[45 + 15], "ok null");
  EXPECT_EQ(answers[45 + 16], "ok @wait");
  auto cancelled = reply(17);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["cancelRequested"], true);
  EXPECT_EQ(cancelled["message"], "Model download cancelled. Partial files were kept so it can resume later.");
  EXPECT_EQ(answers[45 + 18], R"(err "There is no active model download to cancel.")");
  EXPECT_EQ(reply(19), cache_root().string());
  // With a modelName the folder gains a level, slow/m, and the partial file must survive the
  // cancel with its content intact.
  EXPECT_EQ(read_file(cache_root() / "slow" / "m" / ".cache/huggingface/download/w.bin.1.incomplete"), "part");
}

}  // namespace
}  // namespace studio
