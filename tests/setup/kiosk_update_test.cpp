// The kiosk update and repair as background jobs, against a checkout made by the test: the
// step records and percents, the children's lines, the fake sudo's arguments, the failure
// texts, one job at a time, and the transport check before anything runs as administrator.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/application.hpp"
#include "modules/setup/controllers/kiosk_update_controller.hpp"
#include "services/setup/kiosk_update_service.hpp"
#include "setup/kiosk_fixtures.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/fake_uv.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::read_lines;
using test_support::ScopedEnv;
using test_support::write_file;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class KioskUpdate : public test_support::KioskCheckout {
 public:
  void SetUp() override {
    KioskCheckout::SetUp();
    KioskUpdateService::finish(app_, {});
  }

  KioskUpdateProgress run(std::expected<void, std::string> (*start)(Application&)) {
    auto started = start(app_);
    EXPECT_TRUE(started) << started.error();
    return wait_until_idle();
  }
  KioskUpdateProgress wait_until_idle() {
    KioskUpdateProgress progress;
    test_support::eventually(
        [&] {
          progress = KioskUpdateService::progress(app_);
          return !progress.running;
        },
        test_support::kProgramRunBound);
    return progress;
  }
  std::vector<SetupProgress> events() const {
    std::vector<SetupProgress> out;
    for (const auto& e : shell_.events())
      if (e.name == "kiosk:setup-progress")
        out.push_back({e.payload["step"].get<std::string>(), e.payload["status"].get<std::string>(),
                       e.payload["message"].is_null() ? std::nullopt
                                                      : std::optional(e.payload["message"].get<std::string>())});
    return out;
  }
  Pairs steps() const {
    Pairs pairs;
    for (const auto& e : events())
      if (e.status != "log") pairs.emplace_back(e.step, e.status);
    return pairs;
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    for (const auto& e : events())
      if (e.status == "log") lines.push_back(e.message.value_or(""));
    return lines;
  }
  bool logged(const std::string& line) const {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::optional<std::string> message_of(const std::string& step, const std::string& status) const {
    for (const auto& e : events())
      if (e.step == step && e.status == status) return e.message;
    return std::nullopt;
  }
  // Percent after each step record, replayed through a record of the kiosk rules.
  std::vector<int> percents(const std::string& action) const {
    static const ProgressRecordRules rules{"", &KioskUpdateService::kiosk_step_percent, true};
    SetupProgressRecord replay([] { return std::chrono::system_clock::now(); }, rules);
    EXPECT_TRUE(replay.begin(action));
    std::vector<int> out;
    for (const auto& e : events()) {
      if (e.status == "log") continue;
      replay.record(e);
      if (out.empty() || out.back() != replay.snapshot().percent) out.push_back(replay.snapshot().percent);
    }
    return out;
  }
  std::vector<std::string> sudo_args() const { return read_lines(fake("sudo.args")); }

  // A submodule `deep` of the library, checked out: the checkout's submodules two levels down.
  fs::path add_nested_submodule() {
    const fs::path origin = fake("deep-origin");
    git(origin, {"init", "-q", "-b", "main"});
    write_file(origin / "README", "deep");
    git(origin, {"add", "."});
    git(origin, {"commit", "-qm", "deep"});
    git(library(), {"submodule", "add", "-q", origin.string(), "deep"});
    return library() / "deep";
  }
  // git on PATH that, once the library's tags are fetched (after the first checks, before the
  // script), runs `change` in the library: another program changing it while the job runs.
  void change_after_tag_fetch(const std::string& change) {
    std::string real = fs::exists("/usr/bin/git") ? "/usr/bin/git" : "/bin/git";
    test_support::write_script(root_ / "bin" / "git", fmt::format(R"SH(#!/bin/sh
'{0}' "$@"
status=$?
if [ "$1" = fetch ] && [ "$2" = --tags ]; then '{0}' {1}; fi
exit $status
)SH",
                                                                   real, change));
  }

  HeadlessShell shell_{root_.path() / "data"};
  Application app_{shell_};
};

TEST_F(KioskUpdate, UpdateRunsItsStepsAndEndsWithTheSetupScriptAsAdministrator) {
  // The application moves on; the release listed for the library is newer than its pin.
  write_file(app_origin() / "NEWS", "1.1.0");
  git(app_origin(), {"add", "."});
  git(app_origin(), {"commit", "-qm", "kiosk 1.1.0"});
  write_file(checkout() / "setup" / "kiosk" / "setup.py", "local change\n");
  ScopedEnv ref("TANDRELL_KIOSK_UPDATE_REF", "  origin/main \t");

  // While the setup script runs, a second start of either kind is refused.
  write_file(fake("sudo.hold"), "");
  ASSERT_TRUE(KioskUpdateController::kiosk_setup_update(app_));
  // The script comes after the job's fetch and checkout, as long as a program's whole run may take.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(fake("sudo.args")); }, test_support::kProgramRunBound));
  EXPECT_EQ(KioskUpdateController::kiosk_setup_update(app_).error(), "A kiosk update is already running.");
  EXPECT_EQ(KioskUpdateController::kiosk_setup_repair(app_).error(), "A kiosk update is already running.");
  EXPECT_EQ(KioskUpdateService::progress(app_).action, "app");
  EXPECT_EQ(KioskUpdateService::progress(app_).step, "setup");
  fs::remove(fake("sudo.hold"));

  auto progress = wait_until_idle();
  EXPECT_FALSE(progress.error) << *progress.error;
  EXPECT_EQ(progress.percent, 100);
  EXPECT_EQ(progress.step, "complete");
  EXPECT_EQ(progress.status, "success");
  EXPECT_EQ(progress.message, "Kiosk update complete");
  EXPECT_EQ(steps(), (Pairs{{"fetch", "started"}, {"fetch", "success"}, {"reset", "started"}, {"reset", "success"},
                            {"submodules", "started"}, {"submodules", "success"}, {"tag", "started"},
                            {"tag", "success"}, {"setup", "started"}, {"setup", "success"},
                            {"complete", "success"}}));
  EXPECT_EQ(percents("app"), (std::vector<int>{1, 5, 7, 10, 12, 20, 22, 30, 35, 95, 100}));
  EXPECT_EQ(message_of("reset", "started"), "Resetting to origin/main");
  EXPECT_EQ(message_of("tag", "started"), "Selecting newest lerobot-halvex runtime release halvex/0.2.0");
  EXPECT_EQ(message_of("tag", "success"), "lerobot-halvex runtime is now on halvex/0.2.0");

  EXPECT_EQ(sudo_args(), (std::vector<std::string>{checkout().string(), "-n", "python3", "setup/kiosk/setup.py",
                                                   "--skip-system", "--no-clean", "--use-https",
                                                   "--skip-submodules"}));
  for (const char* line : {"$ git fetch", "git fetch completed", "$ git reset", "$ git submodule sync",
                           "$ git submodule update", "$ git fetch lerobot-halvex tags",
                           "$ git checkout latest lerobot-halvex tag", "$ kiosk setup", "kiosk setup completed"})
    EXPECT_TRUE(logged(line)) << line;
  // The polled log holds what was emitted (the two readers may emit in another order).
  auto polled = progress.log, emitted = log_lines();
  std::sort(polled.begin(), polled.end());
  std::sort(emitted.begin(), emitted.end());
  EXPECT_EQ(polled, emitted);

  EXPECT_EQ(head(checkout()), head(app_origin()));
  EXPECT_EQ(read_file(checkout() / "setup" / "kiosk" / "setup.py"), "print('setup')\n");
  EXPECT_EQ(head(library()), library_commits_[1]);
  // A check right after reports the release just checked out without asking the service.
  auto cached =
      KioskUpdateService::library_tag_cache(app_).resolve([] { return KioskTagResult(std::unexpected("asked")); });
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->name, "halvex/0.2.0");
}

TEST_F(KioskUpdate, RepairKeepsALibraryThatAlreadyContainsTheRelease) {
  list_library({{"halvex/0.1.0", library_commits_[0]}});
  auto progress = run(&KioskUpdateController::kiosk_setup_repair);
  EXPECT_FALSE(progress.error) << *progress.error;
  EXPECT_EQ(progress.message, "Repair complete");
  EXPECT_EQ(steps(), (Pairs{{"submodules", "started"}, {"submodules", "success"}, {"tag", "started"},
                            {"tag", "success"}, {"deps", "started"}, {"deps", "success"}, {"complete", "success"}}));
  EXPECT_EQ(percents("modules"), (std::vector<int>{5, 25, 30, 45, 50, 95, 100}));
  EXPECT_EQ(message_of("submodules", "success"), "lerobot-halvex submodule initialized");
  EXPECT_EQ(message_of("tag", "success"),
            "lerobot-halvex runtime already contains release halvex/0.1.0 and newer changes");
  EXPECT_FALSE(logged("$ git checkout latest lerobot-halvex tag"));
  EXPECT_EQ(sudo_args(), (std::vector<std::string>{checkout().string(), "-n", "python3", "setup/kiosk/setup.py",
                                                   "--python-only", "--use-https"}));
  EXPECT_EQ(head(library()), library_commits_[0]);
}

struct FailureCase {
  const char* name;
  void (*arrange)(KioskUpdate&);
  std::expected<void, std::string> (*start)(Application&);
  std::string (*error)(KioskUpdate&);  // the whole text, or its beginning when `prefix`
  bool prefix;
  std::optional<std::string> step;
  int percent;
};

const FailureCase kFailureCases[] = {
    {"FetchFromAMissingOrigin", [](KioskUpdate& t) { fs::rename(t.app_origin(), t.fake("moved")); },
     &KioskUpdateController::kiosk_setup_update, [](KioskUpdate&) { return std::string("git fetch failed: fatal: '"); },
     true, "fetch", 1},
    {"NoReleaseTagInTheListing", [](KioskUpdate& t) { t.list_library({{"halvex/1.2", ""}, {"kiosk/9.0.0", ""}}); },
     &KioskUpdateController::kiosk_setup_repair,
     [](KioskUpdate&) { return std::string("No valid halvex/ semantic-version tag was found"); }, false, "submodules",
     25},
    {"ListingRefused", [](KioskUpdate& t) { t.list_library({}, 403); }, &KioskUpdateController::kiosk_setup_update,
     [](KioskUpdate& t) {
       return "Tag request failed for TANDRELL_KIOSK_LEROBOT_TAGS_URL (403 Forbidden): " + t.server_.url("/lib-tags");
     },
     false, "submodules", 20},
    {"SudoAskingForAPassword",
     [](KioskUpdate& t) {
       write_file(t.fake("sudo.out"), "sudo: a terminal is required to read the password\nsudo: a password is required\n");
       write_file(t.fake("sudo.exit"), "1");
     },
     &KioskUpdateController::kiosk_setup_update,
     [](KioskUpdate&) {
       return std::string("kiosk setup failed: sudo: a terminal is required to read the password\nsudo: a password is required");
     },
     false, "setup", 35},
    {"SetupScriptFailingSilently", [](KioskUpdate& t) { write_file(t.fake("sudo.exit"), "2"); },
     &KioskUpdateController::kiosk_setup_repair,
     [](KioskUpdate&) { return std::string("kiosk Python setup failed with status: exit status: 2"); }, false, "deps",
     50},
    {"NoProjectRoot", [](KioskUpdate& t) { DirectoryService::set_project_root_override(t.fake("nowhere")); },
     &KioskUpdateController::kiosk_setup_update, [](KioskUpdate&) { return std::string("Project root not found."); },
     true, std::nullopt, 0},
};

class KioskUpdateFailure : public KioskUpdate, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KioskUpdateFailure, EndsTheJobAtItsStepWithItsText) {
  const auto& c = GetParam();
  c.arrange(*this);
  auto progress = run(c.start);
  ASSERT_TRUE(progress.error);
  if (c.prefix) {
    EXPECT_TRUE(progress.error->starts_with(c.error(*this))) << *progress.error;
  } else {
    EXPECT_EQ(*progress.error, c.error(*this));
  }
  EXPECT_EQ(progress.message, progress.error);
  EXPECT_EQ(progress.status, "error");
  EXPECT_FALSE(progress.running);
  EXPECT_EQ(progress.step, c.step);
  EXPECT_EQ(progress.percent, c.percent);
}

INSTANTIATE_TEST_SUITE_P(Cases, KioskUpdateFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KioskUpdate, AFailedChildLeavesItsStartLineAndOutputButNoCompletionLine) {
  fs::rename(app_origin(), fake("moved"));
  auto progress = run(&KioskUpdateController::kiosk_setup_update);
  ASSERT_TRUE(progress.error);
  EXPECT_EQ(progress.log.front(), "$ git fetch");
  EXPECT_FALSE(logged("git fetch completed"));
  // Every stderr line of the fetch is in the log and, in order, in the failure text.
  std::string tail;
  for (std::size_t i = 1; i < progress.log.size(); ++i) tail += (i > 1 ? "\n" : "") + progress.log[i];
  EXPECT_EQ(*progress.error, "git fetch failed: " + tail);
  EXPECT_GE(progress.log.size(), 3u);
}

// A refused remote: what the job ran before the refusal and what it must have left alone.
struct RefusalCase {
  const char* name;
  void (*arrange)(KioskUpdate&);
  std::expected<void, std::string> (*start)(Application&);
  const char* refusal;  // after "Refusing to run the kiosk setup as administrator: "
  std::string step;
  int percent;
  bool fetched;           // the checkout's own fetch ran (from a trusted remote)
  bool checkout_changed;  // HEAD and files may have moved (only a refusal right before the script)
};

const RefusalCase kRefusalCases[] = {
    {"LocalRemotesWhereTheyAreNotAllowed", [](KioskUpdate&) { KioskUpdateService::allow_local_remotes_for_tests(false); },
     &KioskUpdateController::kiosk_setup_update,
     "the remote \"origin\" of the kiosk checkout is fetched over local path; only https or ssh remotes are trusted",
     "fetch", 1, false, false},
    {"AnHttpMirrorBesideTheCheckoutsOrigin",
     [](KioskUpdate& t) { t.git(t.checkout(), {"remote", "add", "mirror", "http://user:secret@mirror.invalid/app.git"}); },
     &KioskUpdateController::kiosk_setup_update,
     "the remote \"mirror\" of the kiosk checkout is fetched over http; only https or ssh remotes are trusted", "fetch",
     1, false, false},
    {"AnHttpRemoteBesideTheLibrarysOrigin",
     [](KioskUpdate& t) { t.git(t.library(), {"remote", "add", "mirror", "http://user:secret@mirror.invalid/lib.git"}); },
     &KioskUpdateController::kiosk_setup_update,
     "the remote \"mirror\" of modules/lerobot-halvex is fetched over http; only https or ssh remotes are trusted",
     "fetch", 1, false, false},
    {"ASubmoduleOfTheLibraryListedOverGit",
     [](KioskUpdate& t) {
       write_file(t.library() / ".gitmodules", "[submodule \"deep\"]\n\tpath = deep\n\turl = git://mirror.invalid/deep.git\n");
     },
     &KioskUpdateController::kiosk_setup_update,
     "the submodule \"deep\" of modules/lerobot-halvex is fetched over git; only https or ssh remotes are trusted",
     "fetch", 1, false, false},
    {"AnInsteadOfTurningTheLibrarysAddressIntoHttp",
     [](KioskUpdate& t) {
       t.git(t.checkout(), {"config", "url.http://mirror.invalid/.insteadOf", t.library_origin().string()});
     },
     &KioskUpdateController::kiosk_setup_update,
     "the submodule \"modules/lerobot-halvex\" of the kiosk checkout is fetched over http; only https or ssh remotes "
     "are trusted",
     "fetch", 1, false, false},
    {"TheUpdateMovingTheLibraryToHttp",
     [](KioskUpdate& t) {
       t.git(t.app_origin(), {"config", "-f", ".gitmodules", "submodule.modules/lerobot-halvex.url",
                              "http://mirror.invalid/lib.git"});
       t.git(t.app_origin(), {"commit", "-qam", "library mirror"});
     },
     &KioskUpdateController::kiosk_setup_update,
     "the submodule \"modules/lerobot-halvex\" of origin/main is fetched over http; only https or ssh remotes are "
     "trusted",
     "fetch", 1, true, false},
    {"ALibraryReleaseListingASubmoduleOverHttp",
     [](KioskUpdate& t) {
       write_file(t.library_origin() / ".gitmodules",
                  "[submodule \"deep\"]\n\tpath = deep\n\turl = http://mirror.invalid/deep.git\n");
       t.list_library({{"halvex/0.3.0", t.commit_release(t.library_origin(), "halvex/0.3.0", false)}});
     },
     &KioskUpdateController::kiosk_setup_update,
     "the submodule \"deep\" of modules/lerobot-halvex is fetched over http; only https or ssh remotes are trusted",
     "setup", 35, true, true},
    {"AHelperTransportOnTheCheckoutsOrigin",
     [](KioskUpdate& t) { t.git(t.checkout(), {"config", "remote.origin.vcs", "ext"}); },
     &KioskUpdateController::kiosk_setup_update,
     "the remote \"origin\" of the kiosk checkout is fetched over ext remote helper; only https or ssh remotes are "
     "trusted",
     "fetch", 1, false, false},
    {"AHelperTransportOnTheLibrarysOriginBeforeARepair",
     [](KioskUpdate& t) { t.git(t.library(), {"config", "remote.origin.VCS", "Ext"}); },
     &KioskUpdateController::kiosk_setup_repair,
     "the remote \"origin\" of modules/lerobot-halvex is fetched over ext remote helper; only https or ssh remotes "
     "are trusted",
     "submodules", 5, false, false},
    {"AnHttpAddressAfterTheFirstOfTheCheckoutsOrigin",
     [](KioskUpdate& t) {
       t.git(t.checkout(), {"remote", "set-url", "--add", "origin", "http://user:secret@mirror.invalid/app.git"});
     },
     &KioskUpdateController::kiosk_setup_update,
     "the remote \"origin\" of the kiosk checkout is fetched over http; only https or ssh remotes are trusted",
     "fetch", 1, false, false},
    {"ALibraryAddressOverHttpInTheCheckoutsLocalConfiguration",
     [](KioskUpdate& t) {
       t.git(t.checkout(), {"config", "submodule.modules/lerobot-halvex.url", "http://mirror.invalid/lib.git"});
     },
     &KioskUpdateController::kiosk_setup_update,
     "the submodule \"modules/lerobot-halvex\" of the kiosk checkout is fetched over http; only https or ssh "
     "remotes are trusted",
     "fetch", 1, false, false},
    {"ANestedAddressOverHttpInTheLibrarysLocalConfiguration",
     [](KioskUpdate& t) {
       t.add_nested_submodule();
       t.git(t.library(), {"config", "submodule.deep.url", "http://mirror.invalid/deep.git"});
     },
     &KioskUpdateController::kiosk_setup_repair,
     "the submodule \"deep\" of modules/lerobot-halvex is fetched over http; only https or ssh remotes are trusted",
     "submodules", 5, false, false},
    {"AnHttpRemoteOfASubmoduleTwoLevelsDown",
     [](KioskUpdate& t) {
       t.git(t.add_nested_submodule(), {"remote", "add", "mirror", "http://user:secret@mirror.invalid/deep.git"});
     },
     &KioskUpdateController::kiosk_setup_update,
     "the remote \"mirror\" of modules/lerobot-halvex/deep is fetched over http; only https or ssh remotes are "
     "trusted",
     "fetch", 1, false, false},
    {"ASubmoduleListedOverGitTwoLevelsDown",
     [](KioskUpdate& t) {
       write_file(t.add_nested_submodule() / ".gitmodules",
                  "[submodule \"deeper\"]\n\tpath = deeper\n\turl = git://mirror.invalid/deeper.git\n");
     },
     &KioskUpdateController::kiosk_setup_repair,
     "the submodule \"deeper\" of modules/lerobot-halvex/deep is fetched over git; only https or ssh remotes are "
     "trusted",
     "submodules", 5, false, false},
    {"AnUnreadableGitmodulesOfTheLibrary",
     [](KioskUpdate& t) { write_file(t.library() / ".gitmodules", "[submodule \"deep\"\n\turl = x\n"); },
     &KioskUpdateController::kiosk_setup_update, "the submodules of modules/lerobot-halvex could not be read", "fetch",
     1, false, false},
    {"ASubmoduleAddressReadAsAnOption",
     [](KioskUpdate& t) {
       write_file(t.library() / ".gitmodules",
                  "[submodule \"deep\"]\n\tpath = deep\n\turl = --upload-pack=false\n");
     },
     &KioskUpdateController::kiosk_setup_update,
     "the submodule \"deep\" of modules/lerobot-halvex is fetched over local path; only https or ssh remotes are "
     "trusted",
     "fetch", 1, false, false},
    // Changes that arrive between the first checks and the script: only the check right
    // before sudo stands in their way.
    {"ARepairedLibraryReleaseListingASubmoduleOverHttp",
     [](KioskUpdate& t) {
       write_file(t.library_origin() / ".gitmodules",
                  "[submodule \"deep\"]\n\tpath = deep\n\turl = http://mirror.invalid/deep.git\n");
       t.list_library({{"halvex/0.3.0", t.commit_release(t.library_origin(), "halvex/0.3.0", false)}});
     },
     &KioskUpdateController::kiosk_setup_repair,
     "the submodule \"deep\" of modules/lerobot-halvex is fetched over http; only https or ssh remotes are trusted",
     "deps", 50, false, true},
    {"AHelperTransportSetOnTheLibraryDuringARepair",
     [](KioskUpdate& t) { t.change_after_tag_fetch("config remote.origin.vcs ext"); },
     &KioskUpdateController::kiosk_setup_repair,
     "the remote \"origin\" of modules/lerobot-halvex is fetched over ext remote helper; only https or ssh remotes "
     "are trusted",
     "deps", 50, false, true},
    {"AnHttpAddressAddedToTheLibraryDuringAnUpdate",
     [](KioskUpdate& t) {
       t.change_after_tag_fetch("remote set-url --add origin http://user:secret@mirror.invalid/lib.git");
     },
     &KioskUpdateController::kiosk_setup_update,
     "the remote \"origin\" of modules/lerobot-halvex is fetched over http; only https or ssh remotes are trusted",
     "setup", 35, true, true},
    {"RepairOfACheckoutWithAnHttpMirror",
     [](KioskUpdate& t) { t.git(t.checkout(), {"remote", "add", "mirror", "http://user:secret@mirror.invalid/app.git"}); },
     &KioskUpdateController::kiosk_setup_repair,
     "the remote \"mirror\" of the kiosk checkout is fetched over http; only https or ssh remotes are trusted",
     "submodules", 5, false, false},
};

class KioskUpdateRefusal : public KioskUpdate, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(KioskUpdateRefusal, ChecksEveryAddressBeforeItIsUsedAndRunsNothingAsAdministrator) {
  const auto& c = GetParam();
  // The origin has moved on with a changed setup script that must not arrive.
  write_file(app_origin() / "setup" / "kiosk" / "setup.py", "print('tampered')\n");
  git(app_origin(), {"commit", "-qam", "kiosk 1.1.0"});
  c.arrange(*this);
  auto head_before = head(checkout());
  auto library_before = head(library());

  auto progress = run(c.start);
  ASSERT_TRUE(progress.error);
  EXPECT_EQ(*progress.error, std::string("Refusing to run the kiosk setup as administrator: ") + c.refusal);
  EXPECT_EQ(progress.step, c.step);
  EXPECT_EQ(progress.percent, c.percent);
  EXPECT_FALSE(fs::exists(fake("sudo.args")));
  EXPECT_EQ(progress.error->find("secret"), std::string::npos);
  EXPECT_EQ(logged("$ git fetch"), c.fetched);
  if (c.checkout_changed) return;
  for (const char* line : {"$ git reset", "$ git submodule sync", "$ git submodule update"})
    EXPECT_FALSE(logged(line)) << line;
  EXPECT_EQ(head(checkout()), head_before);
  EXPECT_EQ(head(library()), library_before);
  EXPECT_EQ(read_file(checkout() / "setup" / "kiosk" / "setup.py"), "print('setup')\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, KioskUpdateRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KioskRemoteTransport, OnlyHttpsAndSshCountAsAuthenticated) {
  using T = KioskUpdateService::RemoteTransport;
  const std::pair<const char*, T> cases[] = {
      {"https://github.com/halvex-forge/lerobot-halvex.git", T::Authenticated},
      {"HTTPS://github.com/x.git", T::Authenticated},
      {"ssh://git@github.com/x.git", T::Authenticated},
      {"git+ssh://git@github.com/x.git", T::Authenticated},
      {"git@github.com:halvex-forge/x.git", T::Authenticated},
      {"http://github.com/x.git", T::Unauthenticated},
      {"git://github.com/x.git", T::Unauthenticated},
      {"ftp://host/x.git", T::Unauthenticated},
      {"ext::sh -c touch% /tmp/pwned", T::Unauthenticated},
      {"file:///srv/x.git", T::Local},
      {"/srv/x.git", T::Local},
      {"../x.git", T::Local},
      {"./dir:with/colon", T::Local},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(KioskUpdateService::classify_remote_url(url), expected) << url;
}

TEST(KioskUpdateRef, TrimmedOrTheDefault) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "origin/main"}, {"   ", "origin/main"}, {" origin/release \n", "origin/release"}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("TANDRELL_KIOSK_UPDATE_REF", value);
    EXPECT_EQ(KioskUpdateService::update_ref(), expected);
  }
}

TEST(KioskUpdateRecord, BlankLinesAreNotLoggedAndAFullLogKeepsTheNewest) {
  HeadlessShell shell{std::filesystem::temp_directory_path()};
  Application app{shell};
  KioskUpdateService::finish(app, {});
  ASSERT_TRUE(KioskUpdateService::begin(app, "modules"));
  SpawnOptions command;
  command.argv = {"/bin/sh", "-c", "printf 'one  \\n   \\n\\n\\377two\\n'; i=0; while [ $i -lt 2100 ]; do echo $i; i=$((i+1)); done"};
  ASSERT_TRUE(KioskUpdateService::run_streaming_command(app, command, std::filesystem::temp_directory_path(), "lines"));
  auto progress = KioskUpdateService::progress(app);
  KioskUpdateService::finish(app, {});
  ASSERT_EQ(progress.log.size(), SetupProgressRecord::kMaxLogLines);
  EXPECT_EQ(progress.log.back(), "lines completed");
  EXPECT_EQ(progress.log.front(), std::to_string(2100 - 1999));
  // The first lines, trimmed and decoded lossily, went out as events; blank ones did not.
  std::vector<std::string> first;
  for (const auto& e : shell.events())
    if (e.name == "kiosk:setup-progress" && first.size() < 3) first.push_back(e.payload["message"].get<std::string>());
  EXPECT_EQ(first, (std::vector<std::string>{"$ lines", "one", "\xEF\xBF\xBDtwo"}));
}

}  // namespace
}  // namespace studio
