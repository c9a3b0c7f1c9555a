// The download against a stand-in python that prints scripted lines.
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ai_models/ai_model_fixture.hpp"
#include "common/text.hpp"
#include "services/process/child_process.hpp"
#include "services/process/process_tree.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::AiModelFixture;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::read_file;

// The processes the stand-in script started, named after their pid files and each held by a
// pidfd: what a stop missed is named in the failure and killed when the test ends, so a broken
// stop fails the test instead of holding it.
class ScriptTree {
 public:
  explicit ScriptTree(fs::path dir) : dir_(std::move(dir)) {}
  // Runs on each way out of a test, also when a failed ASSERT returns early.
  ~ScriptTree() { kill_all(); }
  // The destructor kills what is held, so a copy going out of scope would end processes the other
  // object still watches.
  ScriptTree(const ScriptTree&) = delete;
  ScriptTree& operator=(const ScriptTree&) = delete;

  // Waits for each "<name>.pid" and pins its process; what it waited for in vain, else empty.
  std::string pin(const std::vector<std::string>& names) {
    // Takes the names in order and stops at the first that fails. Those pinned before it stay in
    // held_, so kill_all still reaches them.
    for (const auto& name : names) {
      const fs::path file = dir_ / (name + ".pid");
      // The line break is the sign that the file is complete. Read too early, "1234" might be seen
      // as "12" and a foreign process be pinned.
      if (!eventually([&] { return read_file(file).ends_with('\n'); }, 30s)) return "the script to write " + name + ".pid";
      const auto pid = static_cast<pid_t>(std::stol(read_file(file)));
      // A pidfd stays bound to this one process, so a later check or signal can't reach another
      // that was given the same number after it ended.
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) return "the script's " + name + " to run (it ended before it was looked at)";
      held_.push_back({name, PinnedProcess(pid, UniqueFd(fd))});
    }
    return {};
  }
  pid_t pid(const std::string& name) const {
    for (const auto& [n, p] : held_)
      if (n == name) return p.pid();
    // 0 stands for an unknown name. To kill and getsid a pid of 0 means the caller's own group or
    // process, so the result may be used only after pin has succeeded for that name.
    return 0;
  }
  // The names of those still running, "" when none is.
  std::string running() const {
    std::string names;
    for (const auto& [n, p] : held_)
      if (p.running()) names += (names.empty() ? "" : ", ") + n;
    return names;
  }
  // Also the script's group (it leads one): what it runs in the foreground holds the output too.
  void kill_all() const {
    for (const auto& [n, p] : held_) {
      // A negative pid addresses the whole process group, which can outlive its leader. A helper
      // that moved to a session of its own isn't in it and is reached by its own entry.
      if (n == "script") ::kill(-p.pid(), SIGKILL);
      p.signal(SIGKILL);
    }
  }

 private:
  fs::path dir_;
  std::vector<std::pair<std::string, PinnedProcess>> held_;
};

// Ends an application on a thread of its own: a quit that never ends fails the test rather than
// holding it, the thread keeping the application and its shell for as long as it takes.
std::future<void> quit_on_own_thread(std::unique_ptr<Application> app, std::shared_ptr<HeadlessShell> shell) {
  // The future comes from a promise and not from std::async, whose future waits in its destructor
  // and would hold the test on a quit that hangs.
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread([app = std::move(app), shell = std::move(shell), done = std::move(done)]() mutable {
    // The application was built on the shell, so it has to go first. The promise is kept only
    // after both are released. Null pointers are fine here: both resets do nothing and the future
    // is ready at once.
    app.reset();
    shell.reset();
    done.set_value();
  }).detach();
  return ended;
}

class ModelDownload : public AiModelFixture {
 protected:
  void SetUp() override {
    AiModelFixture::SetUp();
    install_fake_python();
  }
  void TearDown() override {
    // No test leaves its download running while its application goes.
    if (AiModelService::model_download_status(app_).running) (void)AiModelService::cancel_model_download(app_);
    // The cancel may return while the status is still "cancelling", so the end has to be waited
    // for separately.
    EXPECT_TRUE(finished());
  }
  CommandResult start(const std::string& args) { return invoke("download_ai_model_from_huggingface", args); }
};

const CommandResult kStarted = std::string("Model download started");

TEST_F(ModelDownload, ScriptedLinesDriveTheStatusToCompletedAndTheModelIsListed) {
  // The plan mixes lines the service must take with some it must pass over: plain text, an array
  // and an unknown event. The numbers lie outside their range or have the wrong type on purpose.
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
  // The opening record, the starting line, the metadata error, three progress lines and the
  // closing record. The three unusable lines leave no event.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0]["status"], "starting");  // the whole record, before the script runs
  EXPECT_EQ(events[0]["repoId"], "org/model-a");
  EXPECT_EQ(events[0]["running"], true);
  EXPECT_EQ(events[1]["status"], "starting");
  // The line had no message, so a fixed one is filled in. The exact text also shows that this
  // event carries three keys and no byte counts.
  EXPECT_EQ(to_json_text(events[2]),
            R"({"message":"Failed to read repository metadata for byte progress","repoId":"org/model-a","status":"downloading"})");
  struct Seen {
    const char* status;
    Json progress, downloaded, stall, file;
  };
  // 140 is cut to 100 and -5 raised to 0, while 12.5 is not a whole number and becomes null. The
  // third line has no status and counts as "downloading"; its -1 and -4 go through unchanged in
  // the event, unlike in the record checked further down.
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
    // The third line leaves out its status and the byte counts of the active file, yet its event
    // has the same eleven keys, so a reader finds the same shape each time.
    EXPECT_EQ(keys.size(), 11u);
  }
  EXPECT_EQ(events[5]["totalBytes"], nullptr) << "a text is no number";

  auto final_status = status();
  // The last event and a status query must show the same record, so a listener needs no query
  // after the end.
  EXPECT_EQ(events[6], final_status);
  EXPECT_EQ(final_status["status"], "completed");
  EXPECT_EQ(final_status["running"], false);
  EXPECT_EQ(final_status["progress"], 100);
  EXPECT_EQ(final_status["speedBps"], 0);
  EXPECT_EQ(final_status["message"], "Model download complete");
  // The warning on stderr doesn't count as an error because the script exited with 0.
  EXPECT_EQ(final_status["error"], nullptr);
  // What the last line left: negatives become null in the record, the stall at least 0.
  EXPECT_EQ(final_status["downloadedBytes"], nullptr);
  EXPECT_EQ(final_status["stallSeconds"], 0);
  EXPECT_EQ(final_status["modelName"], nullptr);

  // Compares the whole log: the spaces around the id are gone before it becomes an argument, and
  // the target folder is named after the part behind the slash.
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
  // An id of nothing but spaces is trimmed to an empty one and gets a message of its own. The ids
  // with a leading dash matter because the id is passed to the script as an argument.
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
  // A refusal has to come before the first effect: no interpreter run, no cache folder and no
  // event.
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
  // A model name is trimmed but keeps its inner space, which a repository id may not have, and a
  // blank name counts as none. An error is taken from stderr without blank lines and outer spaces;
  // with nothing there a fixed text stands in.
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
    // Without this the search below could find the target in the log of an earlier case.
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
      // The line break ties the match to the end of the line. Without it "model-a" would also be
      // found in "model-a/second v1.2_x-y".
      EXPECT_NE(read_file(venv_bin() / "runs.log").find((cache_root() / *c.target).string() + "\n"),
                std::string::npos)
          << c.args;
    }
  }
  auto listed = invoke("get_ai_models_paginated", R"({"pagination":{}})");
  // Only the first case wrote a config.json. The download of model-b completed too, but its empty
  // folder is no model, so the first entry is model-a's.
  EXPECT_EQ((*listed)["data"][0]["model_path_relative"], "model-a/second v1.2_x-y");
}

TEST_F(ModelDownload, AMissingInterpreterIsReportedAsTheError) {
  fs::remove(venv_bin() / "python");
  // The start still succeeds: a failed launch is not in the command's reply but in the status
  // afterwards.
  ASSERT_EQ(start(R"({"repoId":"org/model-a"})"), kStarted);
  ASSERT_TRUE(finished());
  EXPECT_EQ(status()["status"], "error");
  // Only the beginning is fixed; what follows is the reason for the failed launch.
  EXPECT_TRUE(status()["error"].get<std::string>().starts_with("Failed to launch model download process: "))
      << status()["error"];
}

TEST_F(ModelDownload, CancelKillsTheWholeGroupKeepsFilesAndASecondStartIsRefused) {
  write_plan("org/model-a",
             {"@helper", "@file .cache/huggingface/download/w.bin.abc.incomplete partial",
              R"({"event":"progress","status":"downloading","progress":10,"downloaded_bytes":7,"total_bytes":70})",
              "@sleep 30"});
  // Without a download a cancel is an error and not a silent success.
  EXPECT_EQ(invoke("cancel_ai_model_download"),
            CommandResult(std::unexpected(std::string("There is no active model download to cancel."))));
  ASSERT_EQ(start(R"({"repoId":"org/model-a","modelName":"m"})"), kStarted);
  // The first event is the opening record, the second the script's progress line. That line comes
  // after @helper and @file in the plan, so the pid file and the partial file read below are
  // expected to exist by then.
  ASSERT_TRUE(eventually([&] { return progress_events().size() >= 2; }, 30s));
  // Asks for another repository, yet the message names the one that is running.
  EXPECT_EQ(start(R"({"repoId":"org/other"})"),
            CommandResult(std::unexpected(std::string("A model download is already running for org/model-a."))));
  auto helper = std::stoi(read_file(venv_bin() / "helper.pid"));
  ASSERT_TRUE(test_support::process_running(helper));

  EXPECT_EQ(invoke("cancel_ai_model_download"), CommandResult(Json(nullptr)));
  auto s = status();
  // The script may or may not have ended by the time of the query, so both states are right here;
  // only after finished() is the result fixed.
  EXPECT_TRUE(s["status"] == "cancelling" || s["status"] == "cancelled") << s;
  ASSERT_TRUE(finished());
  s = status();
  EXPECT_EQ(s["status"], "cancelled");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["cancelRequested"], true);
  // The script was killed and did not exit with 0, but after a cancel that is not reported as an
  // error.
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["message"], "Model download cancelled. Partial files were kept so it can resume later.");
  EXPECT_EQ(s["repoId"], "org/model-a");
  EXPECT_EQ(s["modelName"], "m");
  EXPECT_TRUE(eventually([&] { return !test_support::process_running(helper); }, 30s)) << "the script's own child lives on";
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
  // The first line shows that the script is up. A cancel before that might stop it before it could
  // hold back anything.
  ASSERT_TRUE(eventually([&] { return progress_seen(10); }, 30s));
  EXPECT_EQ(invoke("cancel_ai_model_download"), CommandResult(Json(nullptr)));

  test_support::write_file(venv_bin() / "go", "");
  ASSERT_TRUE(eventually([&] { return progress_seen(50); }, 20s));
  auto s = status();
  // The late line says "downloading". Taking that over would make a cancelled download look active
  // again.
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
  // The quit destroys the application, and the fixture's own is still needed by TearDown, so this
  // test builds a second one.
  auto shell = std::make_shared<HeadlessShell>(root_.path() / "data");
  auto app = std::make_unique<Application>(*shell);
  ASSERT_EQ(AiModelService::start_model_download(*app, "org/slow", std::nullopt), kStarted);
  ScriptTree tree(venv_bin());
  const std::string missing = tree.pin({"script", "helper"});
  if (!missing.empty()) {
    // The download may still run: the quit has to end it before the test goes.
    tree.kill_all();
    // With the script's tree killed this quit should have nothing to wait for. It must be over
    // before FAIL returns from the test.
    ASSERT_EQ(quit_on_own_thread(std::move(app), shell).wait_for(30s), std::future_status::ready)
        << "the quit of a download that never started its helper";
    FAIL() << "waited in vain for " << missing;
  }

  auto quitting = quit_on_own_thread(std::move(app), shell);
  // The script sleeps for 600 s, so a quit that waits for it can't pass within these 20 s.
  if (quitting.wait_for(20s) != std::future_status::ready) {
    // ADD_FAILURE notes the failure and goes on, unlike FAIL. The tree is then killed so that the
    // quit can still end before the fixture is taken down.
    ADD_FAILURE() << "the quit waited for the download; still running: " << tree.running();
    tree.kill_all();
    ASSERT_EQ(quitting.wait_for(30s), std::future_status::ready) << "the quit, once the script's tree was killed";
  }
  // Read after the quit: stopping the script must not clean up what it had written.
  EXPECT_EQ(read_file(cache_root() / "slow" / "weights.incomplete"), "partial");
  EXPECT_TRUE(eventually([&] { return !test_support::process_running(tree.pid("helper")); }, 30s))
      << "the helper outlived the quit";
}

// A helper the script started in a session of its own has left the script's group and keeps
// its output open: a cancel and a quit end it all the same, and the download is over only once
// nothing of the script's tree is left.
TEST_F(ModelDownload, CancelAndQuitLeaveNothingOfTheScriptsTree) {
  // A subreaper adopts its orphaned descendants. The escaped helper therefore becomes a child of
  // this process, not of init, when its own parent ends.
  become_child_subreaper();
  write_plan("org/escape", {"@helper", "@escape",
                            R"({"event":"progress","status":"downloading","progress":10,"downloaded_bytes":7,"total_bytes":70})",
                            "@sleep 600"});
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit" : "cancel");
    // The pid files of the first round would satisfy pin at once in the second, with processes
    // that have already ended.
    for (const char* name : {"script.pid", "helper.pid", "escaped.pid"}) fs::remove(venv_bin() / name);
    // The cancel goes through the fixture's application, the quit ends one of its own.
    auto shell = quit ? std::make_shared<HeadlessShell>(root_.path() / "data") : nullptr;
    auto own_app = quit ? std::make_unique<Application>(*shell) : nullptr;
    Application& app = quit ? *own_app : app_;
    ASSERT_EQ(AiModelService::start_model_download(app, "org/escape", std::nullopt), kStarted);
    ScriptTree tree(venv_bin());
    const std::string missing = tree.pin({"script", "helper", "escaped"});
    const pid_t escaped = tree.pid("escaped");
    // The helper's pid file may be there before it has changed its session. Its session id equals
    // its pid only once it leads a session of its own, and from then on a signal to the script's
    // group misses it. missing is checked first because pid() gives 0 for a helper that wasn't
    // pinned.
    const bool left_group = missing.empty() && eventually([&] { return ::getsid(escaped) == escaped; }, 30s);
    if (!left_group) {
      tree.kill_all();
      // FAIL returns from the test, so the application must have quit by then. In the cancel round
      // own_app and shell are null and this is over at once.
      EXPECT_EQ(quit_on_own_thread(std::move(own_app), shell).wait_for(30s), std::future_status::ready)
          << "the quit, once the tree was killed";
      FAIL() << "waited in vain for " << (missing.empty() ? "the escaped helper to leave the group" : missing);
    }

    if (quit) {
      auto quitting = quit_on_own_thread(std::move(own_app), shell);
      const bool ended = quitting.wait_for(30s) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the quit waited for the download; still running: " << tree.running();
      // Checked before kill_all, which would otherwise remove the very process the test is looking
      // for.
      EXPECT_TRUE(eventually([&] { return tree.running().empty(); }, 30s)) << "left after the quit: " << tree.running();
      // Comes before the second wait: a quit held up by a survivor can go on once that is killed.
      tree.kill_all();
      if (!ended) {
        ASSERT_EQ(quitting.wait_for(30s), std::future_status::ready) << "the quit, once the tree was killed";
      }
    } else {
      EXPECT_EQ(invoke("cancel_ai_model_download"), CommandResult(Json(nullptr)));
      EXPECT_TRUE(eventually([&] { return tree.running().empty(); }, 30s)) << "left after the cancel: " << tree.running();
      // After the check for survivors and before the wait, so that a cancel that missed the helper
      // fails above and does not also hold up the end of the download.
      tree.kill_all();
      EXPECT_TRUE(finished(30s)) << "the cancelled download to end";
      EXPECT_EQ(status()["status"], "cancelled");
    }
  }
}

// A script that exits while a helper in a session of its own keeps its output open: the
// download ends with the script, its result follows from the exit, and the helper goes with it.
// A cancel or a quit that comes as the script exits ends it too, whichever of the two ends first.
TEST_F(ModelDownload, ADownloadEndsWithItsScriptThoughAHelperHoldsItsOutput) {
  // As in the test before, a helper whose parent has gone must end up below this process.
  become_child_subreaper();
  // The progress is at 100 while the script still runs. Only the exit code decides the result, as
  // the case with exit 3 shows.
  const std::string at_full =
      R"({"event":"progress","status":"downloading","progress":100,"downloaded_bytes":70,"total_bytes":70})";
  enum class Then { Wait, Cancel, Quit };
  struct Case {
    const char* what;
    std::vector<std::string> plan;
    Then then;
    const char* status;  // nullptr: cancelled, or completed when the script's end came first
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"exit 0 at 100 %", {"@escape", at_full, "@exit 0"}, Then::Wait, "completed", std::nullopt},
      {"exit 3", {"@escape", "@stderr Repository Not Found", "@exit 3"}, Then::Wait, "error", "Repository Not Found"},
      {"a cancel as the script exits", {"@escape", at_full, "@exit 0"}, Then::Cancel, nullptr, std::nullopt},
      {"a quit as the script exits", {"@escape", at_full, "@exit 0"}, Then::Quit, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Old pid files would make pin take a helper of the previous case for the new one.
    for (const char* name : {"script.pid", "escaped.pid"}) fs::remove(venv_bin() / name);
    write_plan("org/held", c.plan);
    const bool quit = c.then == Then::Quit;
    auto shell = quit ? std::make_shared<HeadlessShell>(root_.path() / "data") : nullptr;
    auto own_app = quit ? std::make_unique<Application>(*shell) : nullptr;
    Application& app = quit ? *own_app : app_;
    ASSERT_EQ(AiModelService::start_model_download(app, "org/held", std::nullopt), kStarted);
    ScriptTree tree(venv_bin());
    // Only the helper is pinned. The script exits by itself and may be gone already, which pin
    // would report as a failure.
    const std::string missing = tree.pin({"escaped"});
    if (!missing.empty()) {
      EXPECT_EQ(quit_on_own_thread(std::move(own_app), shell).wait_for(30s), std::future_status::ready);
      FAIL() << "waited in vain for " << missing;
    }
    // Waits until the script is gone while the helper still has the output open, so that the
    // cancel or quit meets the download in its last moments.
    if (c.then != Then::Wait) {
      const pid_t script = static_cast<pid_t>(std::stol(read_file(venv_bin() / "script.pid")));
      EXPECT_TRUE(eventually([&] { return !test_support::process_running(script); }, 30s)) << "the script to exit";
    }

    if (c.then == Then::Quit) {
      auto quitting = quit_on_own_thread(std::move(own_app), shell);
      const bool ended = quitting.wait_for(30s) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the quit waited for the helper's output; still running: " << tree.running();
      EXPECT_TRUE(eventually([&] { return tree.running().empty(); }, 30s)) << "left after the quit: " << tree.running();
      tree.kill_all();
      if (!ended) {
        ASSERT_EQ(quitting.wait_for(30s), std::future_status::ready) << "the quit, once the helper was killed";
      }
      // The application of this case has gone with the quit. The checks below read the fixture's,
      // which ran no download here.
      continue;
    }
    if (c.then == Then::Cancel) {
      const CommandResult cancelled = invoke("cancel_ai_model_download");
      const CommandResult none = std::unexpected(std::string("There is no active model download to cancel."));
      // If the download ended first there is nothing left to cancel, and that answer is as right
      // as a success.
      EXPECT_TRUE(cancelled == CommandResult(Json(nullptr)) || cancelled == none);
    }
    const bool ended = finished(30s);
    EXPECT_TRUE(ended) << "the download to end; status " << status();
    // The helper has to go without help from the test, so this is checked before kill_all.
    EXPECT_TRUE(eventually([&] { return tree.running().empty(); }, 30s)) << "left after the download: " << tree.running();
    tree.kill_all();
    if (!ended) {
      ASSERT_TRUE(finished(30s)) << "the download, once the helper was killed";
      // The download ended only because the test killed the helper, so its status would prove
      // nothing.
      continue;
    }
    const auto s = status();
    if (c.status) {
      EXPECT_EQ(s["status"], c.status) << s;
    } else {
      // Depends on whether the cancel or the script's exit with 0 was seen first. An "error" would
      // be wrong in both orders.
      EXPECT_TRUE(s["status"] == "cancelled" || s["status"] == "completed") << s;
    }
    // With exit 3 the text comes from stderr. In the other cases the error must be null, also when
    // a cancel stopped the download.
    EXPECT_EQ(s["error"], c.error ? Json(*c.error) : Json(nullptr)) << s;
  }
}

}  // namespace
}  // namespace studio
