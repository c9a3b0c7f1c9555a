// The download against a stand-in python that prints scripted lines.
#include <fmt/format.h>
#include <signal.h>

#include <future>

#include "ai_models/ai_model_fixture.hpp"
#include "common/text.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::AiModelFixture;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;

class ModelDownload : public AiModelFixture {
 protected:
  void SetUp() override {
    AiModelFixture::SetUp();
    install_fake_python();
  }
  void TearDown() override {
    // No test leaves its download running while its application goes.
    if (AiModelService::model_download_status(app_).running) (void)AiModelService::cancel_model_download(app_);
    EXPECT_TRUE(finished());
  }
  CommandResult start(const std::string& args) { return invoke("download_ai_model_from_huggingface", args); }
};

const CommandResult kStarted = std::string("Model download started");

TEST_F(ModelDownload, ScriptedLinesDriveTheStatusToCompletedAndTheModelIsListed) {
  write_plan("org/model-a",
             {R"({"event":"progress","status":"starting","progress":0,"downloaded_bytes":0,"total_bytes":300,"file_count":2})",
              "not json at all", R"(["an array"])", R"({"event":"other","status":"ignored"})",
              R"({"event":"metadata_error"})",
              R"({"event":"progress","status":"downloading","progress":140,"downloaded_bytes":150,"total_bytes":300,)"
              R"("speed_bps":50,"stall_seconds":0,"active_file":"w.bin","active_file_bytes":50,"active_file_total_bytes":200})",
              R"({"event":"progress","status":"stalled","progress":-5,"downloaded_bytes":150,"total_bytes":300,)"
              R"("speed_bps":0,"stall_seconds":31,"active_file":"w.bin","active_file_bytes":50,"active_file_total_bytes":200})",
              R"({"event":"progress","progress":12.5,"downloaded_bytes":-1,"total_bytes":"300","speed_bps":-2,)"
              R"("stall_seconds":-4,"active_file":null})",
              "@file config.json {}", "@stderr a warning that is not an error"});
  ASSERT_EQ(start(R"({"repoId":"  org/model-a  "})"), kStarted);
  ASSERT_TRUE(finished());

  auto events = progress_events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0]["status"], "starting");  // the whole record, before the script runs
  EXPECT_EQ(events[0]["repoId"], "org/model-a");
  EXPECT_EQ(events[0]["running"], true);
  EXPECT_EQ(events[1]["status"], "starting");
  EXPECT_EQ(to_json_text(events[2]),
            R"({"message":"Failed to read repository metadata for byte progress","repoId":"org/model-a","status":"downloading"})");
  struct Seen {
    const char* status;
    Json progress, downloaded, stall, file;
  };
  const Seen seen[] = {{"downloading", 100, 150, 0, "w.bin"},
                       {"stalled", 0, 150, 31, "w.bin"},
                       {"downloading", nullptr, -1, -4, nullptr}};
  for (int i = 0; i < 3; ++i) {
    const auto& e = events[3 + i];
    EXPECT_EQ(e["status"], seen[i].status) << i;
    EXPECT_EQ(e["progress"], seen[i].progress) << i;
    EXPECT_EQ(e["downloadedBytes"], seen[i].downloaded) << i;
    EXPECT_EQ(e["stallSeconds"], seen[i].stall) << i;
    EXPECT_EQ(e["currentFile"], seen[i].file) << i;
    EXPECT_EQ(e["repoId"], "org/model-a");
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << to_json_text(e);
    EXPECT_EQ(keys.size(), 11u);
  }
  EXPECT_EQ(events[5]["totalBytes"], nullptr) << "a text is no number";

  auto final_status = status();
  EXPECT_EQ(events[6], final_status);
  EXPECT_EQ(final_status["status"], "completed");
  EXPECT_EQ(final_status["running"], false);
  EXPECT_EQ(final_status["progress"], 100);
  EXPECT_EQ(final_status["speedBps"], 0);
  EXPECT_EQ(final_status["message"], "Model download complete");
  EXPECT_EQ(final_status["error"], nullptr);
  // What the last line left: negatives become null in the record, the stall at least 0.
  EXPECT_EQ(final_status["downloadedBytes"], nullptr);
  EXPECT_EQ(final_status["stallSeconds"], 0);
  EXPECT_EQ(final_status["modelName"], nullptr);

  EXPECT_EQ(read_file(venv_bin() / "runs.log"),
            fmt::format("-u -c org/model-a {}\n", (cache_root() / "model-a").string()));
  auto listed = invoke("get_ai_models_paginated", R"({"pagination":{}})");
  ASSERT_EQ((*listed)["total"], 1);
  EXPECT_EQ((*listed)["data"][0]["name"], "model-a");
  EXPECT_EQ((*listed)["data"][0]["model_path_relative"], "model-a");
}

TEST_F(ModelDownload, RequestsAreCheckedBeforeAnythingRuns) {
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {R"({"repoId":"   "})", "repo_id is required"},
      {R"({"repoId":"org/../x"})", "Invalid repo_id"},
      {R"({"repoId":"/org/x"})", "Invalid repo_id"},
      {R"({"repoId":"org\\x"})", "Invalid repo_id"},
      {R"({"repoId":"org/my model"})", "Invalid repo_id"},
      {R"({"repoId":"org/modèle"})", "Invalid repo_id"},
      {R"({"repoId":"--help"})", "Invalid repo_id"},
      {R"({"repoId":"org/-rf"})", "Invalid repo_id"},
      {R"({"repoId":"org/"})", "Invalid repo_id"},
      {R"({"repoId":"org/x","modelName":"a/b"})", "Invalid model_name"},
      {R"({"repoId":"org/x","modelName":"a,b"})", "Invalid model_name"},
  };
  for (const auto& c : cases) EXPECT_EQ(start(c.args), CommandResult(std::unexpected(std::string(c.error)))) << c.args;
  EXPECT_FALSE(fs::exists(venv_bin() / "runs.log"));
  EXPECT_FALSE(fs::exists(cache_root()));
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(ModelDownload, TheTargetFollowsTheNameAndFailuresEndInError) {
  struct Case {
    const char* args;
    std::vector<std::string> plan;
    std::optional<std::string> target;  // below the cache root
    const char* final_status;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"repoId":"org/model-a","modelName":" second v1.2_x-y "})", {"@file config.json {}"}, "model-a/second v1.2_x-y",
       "completed", std::nullopt},
      {R"({"repoId":"org/model-b","modelName":"  "})", {}, "model-b", "completed", std::nullopt},
      {R"({"repoId":"org/model-c"})", {"@stderr ", "@stderr   Repository Not Found  ", "@exit 3"}, "model-c", "error",
       "Repository Not Found"},
      {R"({"repoId":"org/model-d"})", {"@exit 1"}, "model-d", "error", "Unknown model download error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.args);
    write_plan(trim_unicode_whitespace((*parsed)["repoId"].get<std::string>()), c.plan);
    fs::remove(venv_bin() / "runs.log");
    ASSERT_EQ(start(c.args), kStarted) << c.args;
    ASSERT_TRUE(finished()) << c.args;
    auto s = status();
    EXPECT_EQ(s["status"], c.final_status) << c.args;
    EXPECT_EQ(s["error"], c.error ? Json(*c.error) : Json(nullptr)) << c.args;
    if (c.error) {
      EXPECT_EQ(s["message"], *c.error) << c.args;
    }
    if (c.target) {
      EXPECT_TRUE(fs::is_directory(cache_root() / *c.target)) << c.args;
      EXPECT_NE(read_file(venv_bin() / "runs.log").find((cache_root() / *c.target).string() + "\n"),
                std::string::npos)
          << c.args;
    }
  }
  auto listed = invoke("get_ai_models_paginated", R"({"pagination":{}})");
  EXPECT_EQ((*listed)["data"][0]["model_path_relative"], "model-a/second v1.2_x-y");
}

TEST_F(ModelDownload, AMissingInterpreterIsReportedAsTheError) {
  fs::remove(venv_bin() / "python");
  ASSERT_EQ(start(R"({"repoId":"org/model-a"})"), kStarted);
  ASSERT_TRUE(finished());
  EXPECT_EQ(status()["status"], "error");
  EXPECT_TRUE(status()["error"].get<std::string>().starts_with("Failed to launch model download process: "))
      << status()["error"];
}

TEST_F(ModelDownload, CancelKillsTheWholeGroupKeepsFilesAndASecondStartIsRefused) {
  write_plan("org/model-a",
             {"@helper", "@file .cache/huggingface/download/w.bin.abc.incomplete partial",
              R"({"event":"progress","status":"downloading","progress":10,"downloaded_bytes":7,"total_bytes":70})",
              "@sleep 30"});
  EXPECT_EQ(invoke("cancel_ai_model_download"),
            CommandResult(std::unexpected(std::string("There is no active model download to cancel."))));
  ASSERT_EQ(start(R"({"repoId":"org/model-a","modelName":"m"})"), kStarted);
  ASSERT_TRUE(eventually([&] { return progress_events().size() >= 2; }, 30s));
  EXPECT_EQ(start(R"({"repoId":"org/other"})"),
            CommandResult(std::unexpected(std::string("A model download is already running for org/model-a."))));
  auto helper = std::stoi(read_file(venv_bin() / "helper.pid"));
  ASSERT_TRUE(test_support::process_running(helper));

  EXPECT_EQ(invoke("cancel_ai_model_download"), CommandResult(Json(nullptr)));
  auto s = status();
  EXPECT_TRUE(s["status"] == "cancelling" || s["status"] == "cancelled") << s;
  ASSERT_TRUE(finished());
  s = status();
  EXPECT_EQ(s["status"], "cancelled");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["cancelRequested"], true);
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["message"], "Model download cancelled. Partial files were kept so it can resume later.");
  EXPECT_EQ(s["repoId"], "org/model-a");
  EXPECT_EQ(s["modelName"], "m");
  EXPECT_TRUE(eventually([&] { return !test_support::process_running(helper); }, 5s)) << "the script's own child lives on";
  EXPECT_EQ(read_file(cache_root() / "model-a" / "m" / ".cache/huggingface/download/w.bin.abc.incomplete"), "partial");
  EXPECT_EQ(*db_->query_value<std::int64_t>("SELECT COUNT(*) FROM ai_model"), 0) << "no sync after a cancel";
}

TEST_F(ModelDownload, ALineThatArrivesAfterTheCancelLeavesTheStatusCancelling) {
  write_plan("org/model-a",
             {R"(@late {"event":"progress","status":"downloading","progress":50,"downloaded_bytes":35,"total_bytes":70})",
              R"({"event":"progress","status":"downloading","progress":10,"downloaded_bytes":7,"total_bytes":70})",
              "@sleep 30"});
  ASSERT_EQ(start(R"({"repoId":"org/model-a"})"), kStarted);
  auto progress_seen = [&](int percent) {
    for (const auto& e : progress_events())
      if (e["progress"] == percent) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return progress_seen(10); }, 30s));
  EXPECT_EQ(invoke("cancel_ai_model_download"), CommandResult(Json(nullptr)));

  test_support::write_file(venv_bin() / "go", "");
  ASSERT_TRUE(eventually([&] { return progress_seen(50); }, 20s));
  auto s = status();
  EXPECT_EQ(s["status"], "cancelling") << s;
  EXPECT_EQ(s["progress"], 50) << "the line's numbers are still taken";
  EXPECT_EQ(s["running"], true);

  test_support::write_file(venv_bin() / "done", "");
  ASSERT_TRUE(finished());
  EXPECT_EQ(status()["status"], "cancelled");
}

// A program that quits mid-download ends at once: the script and its helpers are stopped, what
// they wrote stays for the next start.
TEST_F(ModelDownload, QuittingEndsARunningDownloadAndKeepsItsFiles) {
  write_plan("org/slow", {"@file weights.incomplete partial", "@helper", "@sleep 600"});
  HeadlessShell shell(root_.path() / "data");
  auto app = std::make_unique<Application>(shell);
  ASSERT_EQ(AiModelService::start_model_download(*app, "org/slow", std::nullopt), kStarted);
  const fs::path helper_pid = venv_bin() / "helper.pid";
  ASSERT_TRUE(eventually([&] { return fs::exists(helper_pid) && !read_file(helper_pid).empty(); }, 30s));
  const pid_t helper = std::stoi(read_file(helper_pid));

  auto quitting = std::async(std::launch::async, [&] { app.reset(); });
  ASSERT_EQ(quitting.wait_for(20s), std::future_status::ready) << "the quit waited for the download";
  EXPECT_EQ(read_file(cache_root() / "slow" / "weights.incomplete"), "partial");
  EXPECT_TRUE(eventually([&] { return ::kill(helper, 0) != 0; }, 30s)) << "the helper outlived the quit";
}

}  // namespace
}  // namespace studio
