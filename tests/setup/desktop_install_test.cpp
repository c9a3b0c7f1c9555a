// Whole installs, refreshes, resets and extras runs against a loopback release server and a
// fake uv: its `venv` creates a fake python (and the post-install helper), its `pip install`
// records its arguments.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <future>
#include <thread>

#include "core/application.hpp"
#include "modules/setup/controllers/setup_controller.hpp"
#include "services/setup/desktop_runtime_install.hpp"
#include "services/setup/setup_progress.hpp"
#include "setup/setup_fixtures.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/fake_uv.hpp"
#include "support/support.hpp"
#include "support/zip_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lowercase hex of the SHA-256 digest. EVP_Digest sets n to the digest's real length, 32 bytes
// here, so the loop writes 64 digits and ignores the rest of the larger buffer.
std::string sha256_of(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Every release has the same single top folder and differs only in VERSION, which holds the bare
// number. Reading that file back from the installed folder tells a test which release is in place.
std::string release_zip(const std::string& version) {
  return test_support::make_zip({{"lerobot-halvex/", "", test_support::ZipMethod::Stored, 040755},
                            {"lerobot-halvex/VERSION", version},
                            {"lerobot-halvex/pyproject.toml", "[project]\nname = \"lerobot\"\n"}});
}

// uv: "venv" writes .venv/bin/python and .venv/bin/tandrell-setup into the working
// directory; "pip" appends its arguments to pip.log (and waits while pip.hold exists). The
// python fails "import transformers" while transformers.broken exists; a reinstall of
// transformers removes that file when repair.fixes exists. "venv", "pip" and the helper fail
// while venv.fails, pip.fails and post-install.fails exist.
std::string fake_uv_script(const fs::path& dir) {
  // fmt puts the fake directory in for {0} and turns doubled braces into single ones; the %s marks
  // are filled later by the shell's printf, when "venv" runs. The switch files are looked up on
  // each call, so a test can break or heal a step by creating or removing a file without rewriting
  // a script.
  return fmt::format(R"(#!/bin/sh
D='{0}'
case "$1" in
  --version) exit 0 ;;
  venv)
    [ -e "$D/venv.fails" ] && {{ echo "no python 3.12 found" >&2; exit 1; }}
    mkdir -p .venv/bin
    printf '#!/bin/sh\nif [ "$1" = -c ] && [ -e "%s/transformers.broken" ]; then echo "No module named transformers" >&2; exit 1; fi\nexit 0\n' "$D" > .venv/bin/python
    printf '#!/bin/sh\n[ -e "%s/post-install.fails" ] && exit 1\necho "$@" >> "%s/post-install.log"\n' "$D" "$D" > .venv/bin/tandrell-setup
    chmod 755 .venv/bin/python .venv/bin/tandrell-setup
    echo "venv $*" >> "$D/uv.log"
    exit 0 ;;
  pip)
    while [ -e "$D/pip.hold" ]; do sleep 0.02; done
    [ -e "$D/pip.fails" ] && {{ echo "no matching distribution" >&2; exit 1; }}
    echo "$*" >> "$D/pip.log"
    case "$*" in *--reinstall-package*) [ -e "$D/repair.fixes" ] && rm -f "$D/transformers.broken" ;; esac
    exit 0 ;;
esac
exit 2
)",
                     dir.string());
}

// Each test gets its own data directory, home, loopback server, headless shell and application.
// Tests choose what the server announces with publish() and what it can deliver with
// serve_release(), run an operation, then compare the shell's recorded events with the files left
// on disk. The two server helpers are separate so that a release can be announced with no archive,
// or with one that fails.
class DesktopInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home");
    fs::create_directories(fake_dir());
    // The runtime installer takes uv from this place in the data directory; a test changes its
    // behaviour by overwriting this script.
    write_script(app_data() / "bin" / "uv", fake_uv_script(fake_dir()));
    serve_release("0.1.15", true);
    // Handlers run on the server's own threads while a test may be changing the strings, so both
    // sides take the mutex. The body is read at each request, which lets publish() take effect on
    // a running server.
    server_.routes().Get("/tags", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(tags_, "application/json");
    });
    server_.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    // The server has its port only once started, so the URLs below, and publish() which builds
    // one, must come after this call.
    server_.start();
    zip_env_.emplace("TANDRELL_LEROBOT_ZIP_URL", zip_url("0.1.15"));
    tags_env_.emplace("TANDRELL_LEROBOT_TAGS_URL", server_.url("/tags"));
    manifest_env_.emplace("TANDRELL_UPDATER_URL", server_.url("/latest.json"));
    publish("0.1.15");
    LocalSetupService::desktop_progress_record(app_).finish({});
  }

  // Serves the archive of `version` with a checksum file that matches it or not.
  void serve_release(const std::string& version, bool checksum_matches) {
    auto zip = release_zip(version);
    auto name = fmt::format("/lerobot-halvex_halvex-{}.zip", version);
    server_.serve(name, zip);
    // The file holds the digest, two spaces and a file name. The mismatching variant is still a
    // well-formed digest, of other bytes, so a run fails on the comparison and not on reading the
    // file.
    server_.serve(name + ".sha256",
                  (checksum_matches ? sha256_of(zip) : sha256_of("something else")) + "  lerobot.zip\n");
  }
  // Makes the tag list and the manifest agree on one version: "0.1.16" gives the tag halvex/0.1.16
  // and a URL ending in halvex-0.1.16.zip. It serves no archive; a run that is to download one
  // also needs serve_release() for the same version.
  void publish(const std::string& version) {
    std::lock_guard lock(mutex_);
    tags_ = fmt::format(R"([{{"name":"halvex/{}","commit":{{"sha":"abc123"}}}}])", version);
    manifest_ = fmt::format(R"({{"modules":{{"lerobot-halvex":{{"tag":"halvex/{0}","zip_url":"{1}"}}}}}})", version,
                            zip_url(version));
  }
  // The path must stay the same as the one serve_release() builds. The version in the name matters
  // too, because a reset works out the release tag from the archive's URL.
  std::string zip_url(const std::string& version) const {
    return server_.url(fmt::format("/lerobot-halvex_halvex-{}.zip", version));
  }

  fs::path app_data() const { return root_ / "data"; }
  fs::path fake_dir() const { return root_ / "fake"; }
  fs::path fork() const { return app_data() / "modules" / "lerobot-halvex"; }
  fs::path marker(const std::string& name) const { return app_data() / "setup" / name; }

  // The step and status of each matching event since the last mark(), in the order the shell
  // received them. With no mark set, it covers the whole test.
  Pairs progress_pairs(const std::string& event = "setup:progress") const {
    Pairs pairs;
    auto events = shell_.events();
    for (auto i = mark_; i < events.size(); ++i)
      if (const auto& e = events[i]; e.name == event) pairs.emplace_back(e.payload["step"], e.payload["status"]);
    return pairs;
  }
  // A null message stays in the list as nullopt, so an index here matches the same index in
  // progress_pairs() for the same event name.
  std::vector<std::optional<std::string>> messages(const std::string& event) const {
    std::vector<std::optional<std::string>> out;
    auto events = shell_.events();
    for (auto i = mark_; i < events.size(); ++i)
      if (const auto& e = events[i]; e.name == event)
        out.push_back(e.payload["message"].is_null() ? std::nullopt
                                                     : std::optional(e.payload["message"].get<std::string>()));
    return out;
  }
  // Later reads see only events from here on.
  void mark() { mark_ = shell_.events().size(); }
  // Polls the record as a client would. If the bound passes first, the last record read is
  // returned and the caller's checks on it decide the test.
  DesktopSetupProgress wait_until_idle() {
    DesktopSetupProgress progress;
    test_support::eventually(
        [&] {
          progress = LocalSetupService::desktop_setup_progress(app_);
          return !progress.running;
        },
        test_support::kProgramRunBound);
    return progress;
  }
  // A failed check is recorded as a test failure and a default status is returned, so callers can
  // read the fields without testing for an error first.
  SetupStatus status() {
    auto s = LocalSetupService::check_status(app_);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(SetupStatus{});
  }
  // Brings the fixture to a working install of 0.1.15, the starting point for most reset and
  // repair tests. It returns void because the ASSERT macros need that.
  void install() {
    ASSERT_TRUE(LocalSetupService::run_setup(app_, false));
    ASSERT_TRUE(status().installed);
  }

  // Order matters in these members: the directory comes first because HOME and the shell are built
  // from it, and the application comes last so that it is destroyed before the shell, the
  // environment and the directory it works with.
  TempDir root_;
  ScopedEnv home_{"HOME", (root_.path() / "home").string()};
  // The system directories are enough for the fake scripts, which call mkdir, chmod, sleep and rm.
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  test_support::LoopbackServer server_;
  std::optional<ScopedEnv> zip_env_, tags_env_, manifest_env_;  // once the server has its port
  // These three are unset for the length of a test, so values from the developer's own environment
  // cannot change how checksums are handled.
  ScopedEnv enforce_env_{"TANDRELL_ENFORCE_LEROBOT_CHECKSUM", std::nullopt};
  ScopedEnv sha_env_{"TANDRELL_LEROBOT_ZIP_SHA256", std::nullopt};
  ScopedEnv sha_url_env_{"TANDRELL_LEROBOT_ZIP_SHA256_URL", std::nullopt};
  // Index into the shell's event list, not a count of matching events; events before it stay
  // recorded but are skipped by the two readers above.
  std::size_t mark_ = 0;
  // Guards tags_ and manifest_, which the server's handlers read.
  std::mutex mutex_;
  std::string tags_, manifest_;
  HeadlessShell shell_{root_.path() / "data"};
  Application app_{shell_};
};

// The records of an install from nothing. Tests also slice this list: the first six entries are
// the download, verify and extract steps, and the update test puts the end of the reset right
// after them. Adding or moving an entry shifts those slices and the list of percents below.
const Pairs kFreshInstall = {
    {"download", "started"}, {"download", "success"}, {"verify", "started"}, {"verify", "success"},
    {"extract", "started"},  {"extract", "success"},  {"uv", "started"},     {"uv", "success"},
    {"venv", "started"},     {"venv", "success"},     {"deps", "started"},   {"deps", "success"},
    {"post-install", "success"}, {"protobuf", "success"}, {"complete", "success"}};

TEST_F(DesktopInstall, BackgroundRepairFromACleanDataDirectoryInstallsEverything) {
  // The hold must exist before the job starts; otherwise the job could get through pip before the
  // refusals are tested.
  write_file(fake_dir() / "pip.hold", "");
  ASSERT_TRUE(SetupController::desktop_setup_start(app_, "repair", std::nullopt));
  // The job waits in pip install: a second start and a direct run are refused meanwhile.
  ASSERT_TRUE(test_support::eventually([&] { return LocalSetupService::desktop_setup_progress(app_).step == "deps"; },
                                       test_support::kProgramRunBound));
  EXPECT_EQ(SetupController::desktop_setup_start(app_, "update", std::nullopt).error(),
            "A desktop runtime operation is already running.");
  EXPECT_EQ(SetupController::setup_run(app_, true).error(), "A desktop runtime operation is already running.");
  // The refused "update" must not have overwritten the record of the repair that is still running.
  EXPECT_EQ(LocalSetupService::desktop_setup_progress(app_).action, "repair");
  fs::remove(fake_dir() / "pip.hold");

  auto progress = wait_until_idle();
  EXPECT_EQ(progress.percent, 100);
  EXPECT_EQ(progress.status, "success");
  EXPECT_FALSE(progress.error);
  EXPECT_EQ(progress_pairs(), kFreshInstall);

  // Percents as the polled record moved through the steps.
  SetupProgressRecord replay;
  // Polling could miss short steps, so the percents are worked out again by feeding the shell's
  // events, in order, to a fresh record. That gives one figure for each event whatever the timing.
  ASSERT_TRUE(replay.begin("repair"));
  std::vector<int> percents;
  for (const auto& e : shell_.events())
    if (e.name == "setup:progress") {
      replay.record({e.payload["step"], e.payload["status"], std::nullopt});
      percents.push_back(replay.snapshot().percent);
    }
  // One figure for each of the fifteen entries of kFreshInstall. Both verify records stay at the
  // 20 reached by the download, and the dependency step spans the widest range, from 52 to 90.
  EXPECT_EQ(percents, (std::vector<int>{7, 20, 20, 20, 22, 30, 32, 38, 40, 50, 52, 90, 94, 97, 100}));

  EXPECT_TRUE(status().installed);
  EXPECT_EQ(read_file(marker("lerobot_halvex_installed")), "ok");
  EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.15");
  EXPECT_NE(read_file(marker("lerobot_halvex_commit.json")).find("halvex/0.1.15"), std::string::npos);
  auto pip = read_file(fake_dir() / "pip.log");
  EXPECT_NE(pip.find("install --python " + (fork() / ".venv/bin/python").string()), std::string::npos) << pip;
  EXPECT_NE(pip.find("[tandrell-desktop]"), std::string::npos) << pip;
  // The first "venv" is the fake's own label and the second is the argument it received. A single
  // line shows that the environment was created once.
  EXPECT_EQ(read_file(fake_dir() / "uv.log"), "venv venv --clear --python 3.12\n");
  EXPECT_EQ(read_file(fake_dir() / "post-install.log"), "desktop\n");

  // Installed: a plain run reports so with one record; a forced one refreshes without download.
  auto before = shell_.events().size();
  ASSERT_TRUE(SetupController::setup_run(app_, std::nullopt));
  auto pairs = progress_pairs();
  // Skips the fifteen records of the first install, leaving those of the plain run.
  EXPECT_EQ(Pairs(pairs.begin() + static_cast<long>(kFreshInstall.size()), pairs.end()),
            (Pairs{{"complete", "success"}}));
  EXPECT_EQ(shell_.events().size(), before + 1);
  auto refreshed = SetupController::setup_run(app_, true);
  ASSERT_TRUE(refreshed) << refreshed.error();
  pairs = progress_pairs();
  // The extra one skips the plain run's "complete". In the refresh, download, extract and venv
  // report success with no "started" because what is there is kept, and there is no verify step
  // because nothing was downloaded; the dependencies and the post-install step do run again.
  EXPECT_EQ(Pairs(pairs.begin() + static_cast<long>(kFreshInstall.size()) + 1, pairs.end()),
            (Pairs{{"download", "success"},
                   {"extract", "success"},
                   {"uv", "started"},
                   {"uv", "success"},
                   {"venv", "success"},
                   {"deps", "started"},
                   {"deps", "success"},
                   {"post-install", "success"},
                   {"protobuf", "success"},
                   {"complete", "success"}}));
}

// The pool lets go of a finished task only after its waiter has the answer: the install slot
// must already be free by then, or a run started right after the last one is refused.
TEST_F(DesktopInstall, ARunStartedRightAfterTheLastOneEndedIsNotRefused) {
  install();
  // The overlap depends on thread timing and would show only now and then, so the run is repeated
  // many times. Each run is short, since the runtime is already installed.
  for (int i = 0; i < 50; ++i) {
    auto ran = SetupController::setup_run(app_, std::nullopt);
    ASSERT_TRUE(ran) << "run " << i << ": " << ran.error();
  }
}

TEST_F(DesktopInstall, StartRejectsActionsOtherThanRepairAndUpdate) {
  // Action names are matched with their case, so "Repair" is refused, and "reset" is refused
  // because it is not one of the two background actions.
  for (std::string action : {"Repair", "", "reset"}) {
    auto started = SetupController::desktop_setup_start(app_, action, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Unsupported desktop runtime action: " + action);
  }
  // A refused action must not open a run, or clients polling the record would wait for a job that
  // does not exist.
  EXPECT_FALSE(LocalSetupService::desktop_setup_progress(app_).running);
}

TEST_F(DesktopInstall, ChecksumIsVerifiedUnlessTurnedOffExplicitly) {
  serve_release("0.1.17", false);  // a checksum file that does not match its archive
  ScopedEnv mismatched("TANDRELL_LEROBOT_ZIP_URL", zip_url("0.1.17"));
  struct Case {
    std::optional<std::string> value;
    bool verified;
  };
  // Verification is on when the variable is unset and goes off only for a value that says so. " No
  // " turns it off, so surrounding blanks and letter case are ignored.
  const Case cases[] = {{std::nullopt, true}, {" YES", true}, {"on", true},  {"", true},
                        {"0", false},         {"false", false}, {" No ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Each case must start with no runtime and no markers. A runtime left by an earlier case would
    // count as already present, and the download and its check would not happen.
    fs::remove_all(app_data() / "modules");
    fs::remove_all(app_data() / "setup");
    ScopedEnv enforce("TANDRELL_ENFORCE_LEROBOT_CHECKSUM", c.value);
    auto first = shell_.events().size();
    auto outcome = LocalSetupService::ensure_installed(app_, LocalSetupService::desktop_runtime_callback(app_),
                                                       std::nullopt);
    auto events = shell_.events();
    std::vector<std::pair<std::string, std::string>> verify;
    for (auto i = first; i < events.size(); ++i)
      if (events[i].payload["step"] == "verify")
        verify.emplace_back(events[i].payload["status"],
                            events[i].payload["message"].is_null() ? "" : events[i].payload["message"].get<std::string>());
    // A failed check gives "started" and then "error", with the same text as the returned error.
    // The runtime folder does not exist afterwards, because the archive is verified before it is
    // unpacked.
    if (c.verified) {
      ASSERT_FALSE(outcome);
      ASSERT_EQ(verify.size(), 2u);
      EXPECT_EQ(verify[1].first, "error");
      EXPECT_EQ(verify[1].second, outcome.error());
      EXPECT_FALSE(fs::exists(fork()));
      EXPECT_FALSE(fs::exists(marker("lerobot_halvex_installed")));
      EXPECT_FALSE(fs::exists(app_data() / "setup" / "lerobot-halvex.zip")) << "the archive that failed was kept";
    } else {
      // The same mismatching archive installs here, so the comparison was really left out. The
      // step then reports one "success" with no "started" before it.
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(verify, (std::vector<std::pair<std::string, std::string>>{
                            {"success", "Checksum verification skipped (TANDRELL_ENFORCE_LEROBOT_CHECKSUM is disabled)"}}));
    }
  }
}

TEST_F(DesktopInstall, InstallFailuresEndAtTheirStep) {
  {
    // A value of blanks counts as not set. The download step has already reported its start by
    // then, so the error is reported on that step.
    ScopedEnv blank("TANDRELL_LEROBOT_ZIP_URL", "   ");
    auto outcome = LocalSetupService::ensure_installed(app_, LocalSetupService::desktop_runtime_callback(app_),
                                                       std::nullopt);
    EXPECT_EQ(outcome.error(), "TANDRELL_LEROBOT_ZIP_URL is not set. Provide a zip URL for lerobot-halvex.");
    EXPECT_EQ(progress_pairs(), (Pairs{{"download", "started"}, {"download", "error"}}));
  }
  {
    // A valid archive with the wrong top folder. Checking is off because no checksum file is
    // served for it, and the URL is passed as an argument, which takes the place of the fixture's
    // variable pointing to a good release.
    server_.serve("/other.zip", test_support::make_zip({{"something-else/README", "x"}}));
    ScopedEnv unchecked("TANDRELL_ENFORCE_LEROBOT_CHECKSUM", "no");
    auto outcome = LocalSetupService::ensure_installed(app_, LocalSetupService::desktop_runtime_callback(app_),
                                                       server_.url("/other.zip"));
    ASSERT_FALSE(outcome);
    // The rest of the message is a path inside the temporary directory, so only the fixed
    // beginning is compared.
    EXPECT_TRUE(outcome.error().starts_with("lerobot-halvex not found after extracting zip into ")) << outcome.error();
    EXPECT_EQ(messages("setup:progress").back(), "lerobot-halvex folder not found after extract");
  }
  // A failed repair leaves its error in the setup log and reports the missing parts.
  ScopedEnv gone("TANDRELL_LEROBOT_ZIP_URL", server_.url("/missing.zip"));
  auto outcome = LocalSetupService::run_setup(app_, false);
  ASSERT_FALSE(outcome);
  EXPECT_NE(read_file(app_data() / "logs" / "setup.log").find(outcome.error()), std::string::npos);
  // None of the failed attempts may leave a part behind. The comparison is exact, so the order in
  // which the missing parts are listed counts too.
  EXPECT_EQ(status().missing,
            (std::vector<std::string>{"modules/lerobot-halvex", "lerobot-halvex/.venv", "setup marker"}));
}

TEST_F(DesktopInstall, BrokenVirtualEnvironmentIsRebuiltWithoutDownloading) {
  install();
  // The folder and the installed marker stay, so the environment is the one part that needs
  // repair.
  fs::remove(fork() / ".venv" / "bin" / "python");
  // Without the first install's line, the log can hold nothing but the rebuild.
  fs::remove(fake_dir() / "uv.log");
  mark();
  ASSERT_TRUE(LocalSetupService::run_setup(app_, false));
  auto pairs = progress_pairs();
  ASSERT_GE(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"download", "success"}));
  EXPECT_EQ(messages("setup:progress")[0], "lerobot-halvex already present");
  EXPECT_EQ(read_file(fake_dir() / "uv.log"), "venv venv --clear --python 3.12\n");
  // The count covers the whole test, so one request means that the first install downloaded the
  // archive and the repair did not.
  EXPECT_EQ(server_.requests("/lerobot-halvex_halvex-0.1.15.zip"), 1);
  EXPECT_TRUE(status().installed);
}

TEST_F(DesktopInstall, ResetChecksTheManifestBeforeTouchingAnything) {
  install();
  struct Case {
    std::string manifest;
    std::optional<std::string> zip_env;
    std::string error;
  };
  // Sets the newest tag to 0.1.16 for the whole test; the loop below replaces the manifest alone.
  // The archive is served with a good checksum, so a failing reset cannot be blamed on the
  // download.
  publish("0.1.16");
  serve_release("0.1.16", true);
  // With no variable set, the archive URL comes from the manifest; a blank variable counts as not
  // set, and a real one wins over the manifest. In the fifth case the URL ends in
  // halvex-0.1.15.zip, which gives the tag halvex/0.1.15 and clashes with the newest,
  // halvex/0.1.16. In the last, "latest.zip" gives no tag at all.
  const Case cases[] = {
      {R"({"modules":{"lerobot-halvex":{"tag":"halvex/0.1.15","zip_url":"x"}}})", std::nullopt,
       "Newest lerobot-halvex runtime tag halvex/0.1.16 has not been published in latest.json yet (manifest has "
       "halvex/0.1.15)."},
      {R"({"modules":{}})", std::nullopt, "latest.json is missing modules.lerobot-halvex"},
      {R"({"modules":{"lerobot-halvex":{"zip_url":"x"}}})", std::nullopt,
       "latest.json is missing modules.lerobot-halvex.tag"},
      {R"({"modules":{"lerobot-halvex":{"tag":"halvex/0.1.16"}}})", "  ",
       "latest.json is missing modules.lerobot-halvex.zip_url"},
      {R"({"modules":{"lerobot-halvex":{"tag":"halvex/0.1.16"}}})", zip_url("0.1.15"),
       "lerobot-halvex runtime archive is for halvex/0.1.15, but the newest release is halvex/0.1.16."},
      {R"({"modules":{"lerobot-halvex":{"tag":"halvex/0.1.16","zip_url":"http://x/latest.zip"}}})", std::nullopt,
       "lerobot-halvex runtime archive URL does not identify a halvex release tag: http://x/latest.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    {
      std::lock_guard lock(mutex_);
      manifest_ = c.manifest;
    }
    ScopedEnv zip("TANDRELL_LEROBOT_ZIP_URL", c.zip_env);
    EXPECT_EQ(LocalSetupService::reset_modules(app_).error(), c.error);
    EXPECT_TRUE(status().installed);
    EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.15");
  }
}

TEST_F(DesktopInstall, ResetWhoseArchiveFailsVerificationKeepsTheOldInstall) {
  install();
  // Written by hand in place of an extras run. A successful update removes this marker, so finding
  // it later shows that the failed reset left the old state alone.
  write_file(marker("lerobot_halvex_desktop_extras_installed"), "ok");
  auto commit_marker = read_file(marker("lerobot_halvex_commit.json"));
  publish("0.1.16");
  serve_release("0.1.16", false);
  // Removes the fixture's URL for 0.1.15, so that the reset takes the new archive's URL from the
  // manifest.
  ScopedEnv zip("TANDRELL_LEROBOT_ZIP_URL", std::nullopt);
  mark();

  auto outcome = SetupController::setup_reset(app_);
  ASSERT_FALSE(outcome);
  // There is no "reset" success here: it is reported once the old runtime has been set aside, and
  // this run fails before that.
  EXPECT_EQ(progress_pairs(), (Pairs{{"reset", "started"},
                                     {"download", "started"},
                                     {"download", "success"},
                                     {"verify", "started"},
                                     {"verify", "error"}}));
  EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.15");
  EXPECT_TRUE(status().installed);
  EXPECT_EQ(read_file(marker("lerobot_halvex_desktop_extras_installed")), "ok");
  EXPECT_EQ(read_file(marker("lerobot_halvex_commit.json")), commit_marker);
  // One entry means that neither an unpacked new runtime nor a set-aside old one is left beside
  // the installed folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(app_data() / "modules"), fs::directory_iterator()), 1);

  // A failure after the swap (the environment cannot be created) puts the old one back too.
  // Another release: the server keeps answering for 0.1.16 with the checksum that fails.
  publish("0.1.17");
  serve_release("0.1.17", true);
  // This uv still answers its version probe, so the uv step accepts it and the failure comes when
  // the environment is created.
  write_script(app_data() / "bin" / "uv", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho no python >&2\nexit 1\n");
  auto swapped = LocalSetupService::reset_modules(app_);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.15");
  EXPECT_TRUE(status().installed);
  EXPECT_EQ(read_file(marker("lerobot_halvex_commit.json")), commit_marker);
}

// The old runtime is set aside before the new one is installed into its place; a reinstall
// that fails at any step after that swap puts the very same folder back, with its environment
// and markers, and leaves nothing set aside for the next reset to delete.
TEST_F(DesktopInstall, AReinstallFailingAfterTheSwapPutsTheOldRuntimeBack) {
  install();
  // No release archive contains this file. VERSION alone would also read 0.1.15 after a fresh
  // install of the old release; this file shows that the old folder itself came back.
  write_file(fork() / "only-in-the-old-runtime", "kept");
  write_file(marker("lerobot_halvex_desktop_extras_installed"), "ok");
  const auto commit_marker = read_file(marker("lerobot_halvex_commit.json"));
  ScopedEnv zip("TANDRELL_LEROBOT_ZIP_URL", std::nullopt);
  // Each case uses a version of its own, so each reset downloads an archive that no earlier case
  // has asked for.
  struct Case {
    const char* version;
    const char* failing;  // the fake's switch, and the step that fails
    const char* step;
  };
  const Case cases[] = {
      {"0.1.16", "venv.fails", "venv"},
      {"0.1.17", "pip.fails", "deps"},
      {"0.1.18", "post-install.fails", "post-install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    publish(c.version);
    serve_release(c.version, true);
    write_file(fake_dir() / c.failing, "");
    mark();
    auto outcome = LocalSetupService::reset_modules(app_);
    // Cleared at once, so that the next case fails at its own step and the last reset can succeed.
    fs::remove(fake_dir() / c.failing);
    ASSERT_FALSE(outcome);
    auto pairs = progress_pairs();
    // The swap happened: the reset reported it before the reinstall failed.
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::pair<std::string, std::string>{"reset", "success"}),
              pairs.end());
    // The failing step is the last record: putting the old runtime back reports nothing of its
    // own.
    EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{c.step, "error"}));

    EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.15");
    EXPECT_EQ(read_file(fork() / "only-in-the-old-runtime"), "kept");
    EXPECT_TRUE(status().installed);
    EXPECT_EQ(read_file(marker("lerobot_halvex_desktop_extras_installed")), "ok");
    EXPECT_EQ(read_file(marker("lerobot_halvex_commit.json")), commit_marker);
    std::set<std::string> modules;
    for (const auto& e : fs::directory_iterator(app_data() / "modules")) modules.insert(e.path().filename().string());
    // Comparing names instead of a count makes a failing test print which folder was left over.
    EXPECT_EQ(modules, (std::set<std::string>{"lerobot-halvex"}));
  }
  // With every step working again the next reset installs the newest release.
  ASSERT_TRUE(LocalSetupService::reset_modules(app_));
  // The last case published 0.1.18 with a good archive, so the release whose post-install step
  // failed before installs normally now.
  EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.18");
  EXPECT_TRUE(status().installed);
}

TEST_F(DesktopInstall, EveryFailedResetOfTheArchiveWritesItsLineToTheSetupLog) {
  install();
  ScopedEnv zip("TANDRELL_LEROBOT_ZIP_URL", std::nullopt);
  struct Case {
    const char* version;
    std::function<void(const std::string& archive)> serve;
    const char* error_start;
  };
  // Three failures, each one stage later. The first archive is announced but not served, so the
  // download answers 404. The second arrives with a wrong checksum. The third has a correct
  // checksum over bytes that are not a zip, so it passes verification and fails when it is read.
  const Case cases[] = {
      {"0.1.16", [](const std::string&) {}, "Download failed (404"},
      {"0.1.17", [&](const std::string&) { serve_release("0.1.17", false); }, "Checksum verification failed for "},
      {"0.1.18",
       [&](const std::string& archive) {
         server_.serve(archive, "not a zip");
         server_.serve(archive + ".sha256", sha256_of("not a zip") + "  lerobot.zip\n");
       },
       "Failed to read zip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    publish(c.version);
    c.serve(fmt::format("/lerobot-halvex_halvex-{}.zip", c.version));
    auto outcome = LocalSetupService::reset_modules(app_);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(c.error_start)) << outcome.error();
    auto lines = test_support::read_lines(app_data() / "logs" / "setup.log");
    ASSERT_FALSE(lines.empty());
    // The log is kept between cases and the three errors differ, so a line from an earlier reset
    // cannot satisfy the check for a later one.
    EXPECT_TRUE(lines.back().ends_with("[setup] " + outcome.error())) << lines.back();
    EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.15");
  }
}

// A Python that never answers its version probe is stopped at the probe's limit: the status
// check answers and reports the environment missing instead of waiting for ever.
TEST_F(DesktopInstall, AHangingPythonCountsAsMissingInsteadOfHoldingTheCheck) {
  install();
  const fs::path pid_file = root_ / "python.pid";
  // exec replaces the shell with sleep under the same process id, so the number written to the
  // file is that of the process that hangs.
  write_script(fork() / ".venv" / "bin" / "python", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  std::promise<SetupStatus> answered;
  auto answer = answered.get_future();
  // The check runs on a second thread so that the test can give up waiting for it; called
  // directly, a check without a limit would block the test itself.
  std::thread check([&] { answered.set_value(status()); });
  // Far beyond the probe's limit, so only a check without a limit misses it.
  bool in_time = answer.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  // If the check is stuck, ending the hanging process lets it return, and the join below does not
  // have to wait out the sleep.
  if (!in_time && fs::exists(pid_file)) ::kill(static_cast<pid_t>(std::stol(read_file(pid_file))), SIGKILL);
  // The join must come before the assertion. An assertion that left the test earlier would destroy
  // a joinable thread, which ends the whole program.
  check.join();
  ASSERT_TRUE(in_time) << "the status check waited on the hanging python";
  auto s = answer.get();
  EXPECT_FALSE(s.installed);
  // The folder and the marker are still there, so the environment is the one part reported.
  EXPECT_EQ(s.missing, (std::vector<std::string>{"lerobot-halvex/.venv"}));
  const std::string pid = read_file(pid_file);
  // Signal 0 delivers nothing and only asks whether the process exists. ESRCH also shows that it
  // was reaped, since a zombie would still be found.
  EXPECT_TRUE(::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) << "the probe still runs";
}

TEST_F(DesktopInstall, BackgroundUpdateInstallsTheNewestRelease) {
  install();
  write_file(marker("lerobot_halvex_desktop_extras_installed"), "ok");
  publish("0.1.16");
  serve_release("0.1.16", true);
  ScopedEnv zip("TANDRELL_LEROBOT_ZIP_URL", std::nullopt);
  mark();
  ASSERT_TRUE(SetupController::desktop_setup_start(app_, "update", true));
  auto progress = wait_until_idle();
  ASSERT_EQ(progress.status, "success") << progress.error.value_or("");
  EXPECT_EQ(progress.percent, 100);
  // Seventeen records: the start of the reset, the first six of a fresh install, the end of the
  // reset, then the other nine. The new archive is downloaded, verified and unpacked before the
  // old runtime is replaced, which is why the reset ends in the middle.
  Pairs expected = {{"reset", "started"}};
  expected.insert(expected.end(), kFreshInstall.begin(), kFreshInstall.begin() + 6);
  expected.emplace_back("reset", "success");
  expected.insert(expected.end(), kFreshInstall.begin() + 6, kFreshInstall.end());
  EXPECT_EQ(progress_pairs(), expected);
  // The reset reports itself done only after the unpack; the polled figure holds its place.
  SetupProgressRecord replay;
  ASSERT_TRUE(replay.begin("update"));
  std::vector<int> percents;
  for (const auto& [step, status] : progress_pairs()) {
    replay.record({step, status, std::nullopt});
    percents.push_back(replay.snapshot().percent);
  }
  // "reset" succeeds after later steps have already raised the figure. Equal neighbours are
  // accepted, but a progress bar must not move back.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << ::testing::PrintToString(percents);
  EXPECT_EQ(read_file(fork() / "VERSION"), "0.1.16");
  EXPECT_TRUE(status().installed);
  // The extras belonged to the environment that was replaced, so their marker must go with it.
  EXPECT_FALSE(fs::exists(marker("lerobot_halvex_desktop_extras_installed")));
  EXPECT_NE(read_file(marker("lerobot_halvex_commit.json")).find("halvex/0.1.16"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(app_data() / "modules"), fs::directory_iterator()), 1);
}

TEST_F(DesktopInstall, DesktopExtrasRepairTransformersOnce) {
  const char* kEvent = "setup:desktop-extras-progress";
  auto check = LocalSetupService::check_desktop_extras(app_);
  ASSERT_TRUE(check);
  // With no environment there is no Python to try the import with, and the bindings are not listed
  // as missing.
  EXPECT_EQ(check->missing,
            (std::vector<std::string>{"modules/lerobot-halvex", "lerobot-halvex/.venv", "desktop extras marker"}));
  EXPECT_EQ(LocalSetupService::run_desktop_extras(app_).error(), "lerobot-halvex not found. Run the initial setup first.");
  EXPECT_EQ(progress_pairs(kEvent), (Pairs{{"check", "error"}}));

  install();
  // Created after the install, so the environment is complete except that its Python now fails to
  // import transformers.
  write_file(fake_dir() / "transformers.broken", "");
  EXPECT_EQ(LocalSetupService::check_desktop_extras(app_)->missing,
            (std::vector<std::string>{"desktop extras marker", "xvla bindings"}));

  // The repair does not help: the run fails after one reinstall, without the marker.
  mark();
  auto failed = LocalSetupService::run_desktop_extras(app_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(
      "XVLA bindings are still unavailable after reinstalling transformers>=5.4.0,<5.6.0. Python import `transformers` "
      "failed using "))
      << failed.error();
  // The exit status and the stderr text come from the fake python. The middle of the message,
  // which names the interpreter's path, is not compared.
  EXPECT_TRUE(failed.error().ends_with("with status exit status: 1.\nstderr: No module named transformers"))
      << failed.error();
  EXPECT_EQ(progress_pairs(kEvent).back(), (std::pair<std::string, std::string>{"xvla", "error"}));
  EXPECT_FALSE(fs::exists(marker("lerobot_halvex_desktop_extras_installed")));

  // The repair helps: two "started" records for xvla, then success, marker, complete.
  write_file(fake_dir() / "repair.fixes", "");
  // Dropped so that the two lines read below belong to this run and not to the install or the
  // failed attempt.
  fs::remove(fake_dir() / "pip.log");
  mark();
  ASSERT_TRUE(SetupController::setup_desktop_extras_run(app_));
  EXPECT_EQ(progress_pairs(kEvent), (Pairs{{"uv", "started"},
                                           {"uv", "success"},
                                           {"venv", "success"},
                                           {"deps", "started"},
                                           {"deps", "success"},
                                           {"post-install", "success"},
                                           {"xvla", "started"},
                                           {"xvla", "started"},
                                           {"xvla", "success"},
                                           {"complete", "success"}}));
  auto pip = test_support::read_lines(fake_dir() / "pip.log");
  // Two calls: the runtime with both extras, then one reinstall of transformers alone, within the
  // same version range that the error message above names.
  ASSERT_EQ(pip.size(), 2u);
  EXPECT_NE(pip[0].find("[tandrell-desktop,xvla]"), std::string::npos) << pip[0];
  EXPECT_EQ(pip[1], "pip install --python " + (fork() / ".venv/bin/python").string() +
                        " --reinstall-package transformers transformers>=5.4.0,<5.6.0");
  EXPECT_EQ(read_file(marker("lerobot_halvex_desktop_extras_installed")), "ok");
  auto ok = LocalSetupService::check_desktop_extras(app_);
  EXPECT_TRUE(ok->installed);
}

}  // namespace
}  // namespace studio
