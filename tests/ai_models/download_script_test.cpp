// Our own download script, run by the machine's python3 against a small stand-in of the Hub
// client written by the test: no network, real partial files and real one-second samples.
#include <fmt/format.h>
#include <signal.h>

#include "ai_models/ai_model_fixture.hpp"
#include "common/text.hpp"
#include "services/process/child_process.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::AiModelFixture;
using test_support::eventually;
using test_support::read_file;
using test_support::read_lines;
using test_support::ScopedEnv;
using test_support::write_file;

// The plan (a JSON file named by STUB_HUB_PLAN): "files" (repository path -> content, in
// download order), "chunks" and "chunk_seconds" (how the content reaches the partial file),
// "list_error", "fail", and "hang" (stop after the first chunk of the last file). Every call
// is appended to the plan's ".calls" file.
constexpr const char* kStubHub = R"py(import json, os, time

def _plan():
    with open(os.environ["STUB_HUB_PLAN"]) as f:
        return json.load(f)

def _record(name, **values):
    with open(os.environ["STUB_HUB_PLAN"] + ".calls", "a") as f:
        f.write(json.dumps(dict(values, call=name), sort_keys=True) + "\n")

class _Entry:
    def __init__(self, path, size=None):
        self.path = path
        if size is not None:
            self.size = size

class HfApi:
    def list_repo_tree(self, repo_id, repo_type=None, recursive=False, **kwargs):
        _record("list_repo_tree", repo_id=repo_id, repo_type=repo_type, recursive=recursive)
        plan = _plan()
        if plan.get("list_error"):
            raise RuntimeError(plan["list_error"])
        return [_Entry("weights")] + [_Entry(p, len(c)) for p, c in plan["files"].items()]

def snapshot_download(repo_id, repo_type=None, local_dir=None, local_dir_use_symlinks="auto", **kwargs):
    _record("snapshot_download", repo_id=repo_id, repo_type=repo_type, local_dir=local_dir,
            local_dir_use_symlinks=local_dir_use_symlinks)
    plan = _plan()
    files = list(plan["files"].items())
    for index, (path, content) in enumerate(files):
        partial_dir = os.path.join(local_dir, ".cache", "huggingface", "download", os.path.dirname(path))
        os.makedirs(partial_dir, exist_ok=True)
        partial = os.path.join(partial_dir, os.path.basename(path) + ".0123abcd.incomplete")
        step = max(1, len(content) // plan.get("chunks", 1))
        with open(partial, "w") as f:
            for start in range(0, len(content), step):
                f.write(content[start:start + step])
                f.flush()
                if plan.get("hang") and index == len(files) - 1:
                    time.sleep(60)
                time.sleep(plan.get("chunk_seconds", 0))
        final = os.path.join(local_dir, path)
        os.makedirs(os.path.dirname(final), exist_ok=True)
        os.replace(partial, final)
    if plan.get("fail"):
        raise RuntimeError(plan["fail"])
    return local_dir
)py";

// Runs the real download script under the machine's python3, with PYTHONPATH set so that its
// import of huggingface_hub finds the stub package written here. A test writes its plan first,
// because the stub reads that file anew on each call, then starts the download through the command
// and waits for finished(). What happened is read from three places: the progress events, the
// stub's ".calls" log and the files below the cache root. The last test leaves the service out and
// runs the script by itself, under a shell that plays the studio.
class DownloadScript : public AiModelFixture {
 protected:
  void SetUp() override {
    AiModelFixture::SetUp();
    auto found = test_support::run_process({"python3", "-c", "import sys; print(sys.executable)"});
    // GTEST_SKIP leaves SetUp and keeps the test body from running, but TearDown still runs, so it
    // has to work when no download was ever started.
    if (found.exit_code != 0) GTEST_SKIP() << "no python3 on this machine";
    // The link points at sys.executable rather than at the bare name python3, which a symlink
    // would resolve relative to its own folder. print ends its output with a line break, and
    // without the trim that would become part of the link's target.
    fs::create_symlink(trim_unicode_whitespace(found.out), venv_bin() / "python");
    write_file(root_.path() / "stub" / "huggingface_hub" / "__init__.py", kStubHub);
  }
  void TearDown() override {
    // An ASSERT that fails halfway returns from the test with its download still running. It is
    // cancelled and waited for here, so the script no longer writes below the root when the
    // fixture goes.
    if (AiModelService::model_download_status(app_).running) (void)AiModelService::cancel_model_download(app_);
    EXPECT_TRUE(finished());
  }
  void plan(const Json& p) { write_file(plan_path(), to_json_text(p)); }
  fs::path plan_path() const { return root_.path() / "plan.json"; }
  std::vector<Json> calls() {
    std::vector<Json> out;
    // Each line is a whole object written by json.dumps, so the parsed value is dereferenced
    // without a check.
    for (const auto& line : read_lines(plan_path().string() + ".calls")) out.push_back(*parse_json(line));
    return out;
  }
  // Keeps the events that came from the script's own lines. The whole status records sent at the
  // start and the end of a download carry "running" and are left out, although they hold many of
  // the same keys.
  std::vector<Json> lines_with(const char* key) {
    std::vector<Json> out;
    for (const auto& e : progress_events())
      if (e.contains(key) && !e.contains("running")) out.push_back(e);
    return out;
  }
  CommandResult start(const char* args) { return invoke("download_ai_model_from_huggingface", args); }

  // Members are initialised after the base class and before SetUp, so root_ already exists when
  // both paths are built and the variables are set before a script can start. plan_path() needs
  // nothing but root_, so it may be called this early.
  ScopedEnv python_path_{"PYTHONPATH", (root_.path() / "stub").string()};
  ScopedEnv plan_env_{"STUB_HUB_PLAN", plan_path().string()};
};

TEST_F(DownloadScript, PartialFilesAreSampledUntilTheRepositoryIsComplete) {
  // With four chunks the 4000 bytes arrive as writes of 4000 // 4 = 1000, each followed by 0.7 s,
  // so the partial file is there for about 2.8 s and one-second samples fall into it. For the two
  // bytes of config.json the step is max(1, 2 // 4) = 1, which gives two writes and 1.4 s more.
  const std::string weights(4000, 'w');
  plan(Json{{"files", {{"config.json", "{}"}, {"weights/model.safetensors", weights}}},
            {"chunks", 4},
            {"chunk_seconds", 0.7}});
  ASSERT_EQ(start(R"({"repoId":"org/model-a"})"), CommandResult(std::string("Model download started")));
  ASSERT_TRUE(finished(30s));
  ASSERT_EQ(status()["status"], "completed") << status();

  const fs::path target = cache_root() / "model-a";
  EXPECT_EQ(read_file(target / "weights" / "model.safetensors"), weights);
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // The listing has to come before the download, since the sizes behind totalBytes come from it.
  // Whole objects are compared to pin the arguments too, such as local_dir_use_symlinks, which the
  // stub would log as "auto" if the script left it out.
  EXPECT_EQ(c[0], (Json{{"call", "list_repo_tree"}, {"recursive", true}, {"repo_id", "org/model-a"},
                        {"repo_type", "model"}}));
  EXPECT_EQ(c[1], (Json{{"call", "snapshot_download"}, {"local_dir", target.string()}, {"local_dir_use_symlinks", false},
                        {"repo_id", "org/model-a"}, {"repo_type", "model"}}));

  auto lines = lines_with("downloadedBytes");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front()["status"], "starting");
  // 2 bytes of config.json and 4000 of weights. The listing also returns the folder "weights", an
  // entry without a size attribute, which must neither break the sum nor add to it.
  EXPECT_EQ(lines.front()["totalBytes"], 4002);
  bool saw_partial = false;
  for (const auto& l : lines) {
    // Samples taken while config.json was being written, or between files, say nothing about the
    // weights.
    if (l["currentFile"] != "weights/model.safetensors") continue;
    saw_partial = true;
    EXPECT_EQ(l["status"], "downloading");
    EXPECT_EQ(l["currentFileTotalBytes"], 4000);
    // Both bounds are strict: 0 or 4000 could be reported without looking into the partial file,
    // while a value between them has to come from its size on disk.
    EXPECT_GT(l["currentFileBytes"].get<std::int64_t>(), 0);
    EXPECT_LT(l["currentFileBytes"].get<std::int64_t>(), 4000);
    EXPECT_GE(l["speedBps"].get<std::int64_t>(), 0);
  }
  EXPECT_TRUE(saw_partial) << "no sample caught the partial file";
  EXPECT_EQ(lines.back()["downloadedBytes"], 4002);
  EXPECT_EQ(lines.back()["progress"], 100);
  // The closing line counts both files as done and names no current file, so the last partial file
  // doesn't stay on display.
  EXPECT_EQ(lines.back()["currentFile"], nullptr);

  auto listed = invoke("get_ai_models_paginated", R"({"pagination":{}})");
  // The finished download is in the table without a sync called by the test; its config.json is
  // what marks the folder as a model.
  ASSERT_EQ((*listed)["total"], 1);
  EXPECT_EQ((*listed)["data"][0]["model_path"], target.string());
}

TEST_F(DownloadScript, AListingFailureLeavesByteProgressAtZeroAndTheDownloadErrorIsReported) {
  // The two errors have different texts to keep them apart: list_error is raised by the listing,
  // fail only after the stub has written all its files. The script must go on after the first and
  // end with the second.
  plan(Json{{"files", {{"config.json", "{}"}}}, {"list_error", "401 Client Error: private"}, {"fail", "404 Not Found"}});
  ASSERT_EQ(start(R"({"repoId":"org/private"})"), CommandResult(std::string("Model download started")));
  ASSERT_TRUE(finished(30s));
  auto s = status();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "RuntimeError: 404 Not Found");
  // Without a listing there are no sizes, so the total stays 0 although config.json was written in
  // full.
  EXPECT_EQ(s["totalBytes"], 0);
  EXPECT_EQ(s["progress"], 0) << "an error does not claim progress";
  auto metadata = lines_with("message");
  // The closing status record has a message as well; lines_with drops it because it carries
  // "running", which leaves the one line about the listing.
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0]["message"], "401 Client Error: private");
}

TEST_F(DownloadScript, CancelStopsTheScriptAndKeepsItsPartialFile) {
  // The stub hangs only in the last file of the plan, after its first chunk has been flushed.
  // config.json is therefore complete and the weights stand at 4000 // 4 = 1000 bytes for up to 60
  // s.
  plan(Json{{"files", {{"config.json", "{}"}, {"weights/model.safetensors", std::string(4000, 'w')}}},
            {"chunks", 4},
            {"hang", true}});
  ASSERT_EQ(start(R"({"repoId":"org/model-a","modelName":"run1"})"), CommandResult(std::string("Model download started")));
  // Waits for a sample that names the partial file. A cancel sent earlier could stop the script
  // before there was anything to keep.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& l : lines_with("currentFile"))
          if (l["currentFile"] == "weights/model.safetensors") return true;
        return false;
      },
      15s));
  // modelName adds a folder of its own below the one named after the repository.
  const fs::path target = cache_root() / "model-a" / "run1";
  EXPECT_EQ(invoke("cancel_ai_model_download"), CommandResult(Json(nullptr)));
  ASSERT_TRUE(finished());
  EXPECT_EQ(status()["status"], "cancelled");
  // Exactly the first chunk: the cancel neither removes the file nor moves it to its final name.
  EXPECT_EQ(read_file(target / ".cache/huggingface/download/weights/model.safetensors.0123abcd.incomplete"),
            std::string(1000, 'w'));
  EXPECT_EQ(read_file(target / "config.json"), "{}");
  // The script has the target folder among its arguments, so a process left behind can be found by
  // that path without knowing its pid.
  EXPECT_TRUE(eventually([&] { return test_support::processes_mentioning(target.string()).empty(); }, 30s));
}

// A studio killed outright took nothing with it: its download went on writing under another
// parent, and the next start ran a second download of the same model beside it.
TEST_F(DownloadScript, TheScriptEndsWithItsParentAndNeverRunsBesideAnother) {
  const char* source_dir = std::getenv("STUDIO_SOURCE_DIR");
  if (!source_dir) GTEST_SKIP() << "STUDIO_SOURCE_DIR is not set (run the suite through ctest)";
  const fs::path script = fs::path(source_dir) / "src/modules/ai_model/python/download_model.py";
  // The only file is also the last one, so the stub hangs in it.
  plan(Json{{"files", {{"weights.safetensors", std::string(4000, 'w')}}}, {"chunks", 4}, {"hang", true}});
  const fs::path target = root_.path() / "model";
  const fs::path child_pid = root_.path() / "download.pid";
  const std::string python = (venv_bin() / "python").string();
  // The shell stands for the studio: it exports its own pid as the parent, starts the script in
  // the background and records the script's pid. The final wait keeps it alive; without it the
  // shell would exit at once and the script would lose its parent before the test had looked.
  auto studio = test_support::spawn_quiet_script(
      root_.path(), fmt::format("export HALVEX_DOWNLOAD_PARENT_PID=$$\n'{}' -u '{}' org/model-a '{}' &\n"
                                "echo $! > '{}'\nwait\n",
                                python, script.string(), target.string(), child_pid.string()));
  ASSERT_TRUE(studio);
  const fs::path partial = target / ".cache/huggingface/download/weights.safetensors.0123abcd.incomplete";
  // The partial file shows that the first script is inside its download, past the point where it
  // could still be refused, and the pid file must be filled before it is parsed.
  ASSERT_TRUE(eventually([&] { return fs::exists(partial) && !read_file(child_pid).empty(); }, 30s));
  const pid_t download = std::stoi(read_file(child_pid));

  // Let through by mistake, a second script would hang in the stub for 60 s. timeout ends it after
  // 30 s with exit code 124, which the check for 1 tells apart from a refusal.
  auto second = test_support::run_process({"timeout", "30", python, "-u", script.string(), "org/model-a", target.string()});
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_EQ(second.err, "A model download is already running for org/model-a.\n");

  // SIGKILL can't be caught, so the shell has no chance to pass anything on and the script has to
  // notice the loss of its parent by itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(studio->pid()), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !test_support::process_running(download); }, 30s)) << "the download outlived its parent";
  EXPECT_TRUE(fs::exists(partial)) << "the partial file is kept for a later start";
  if (test_support::process_running(download)) ::kill(download, SIGKILL);
}

}  // namespace
}  // namespace studio
