// The library update verdict, the application update check and its version comparison.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "common/json.hpp"
#include "core/application.hpp"
#include "modules/settings/services/cloud_addresses.hpp"
#include "modules/setup/services/desktop_update_check.hpp"
#include "services/setup/desktop_runtime_install.hpp"
#include "setup/setup_fixtures.hpp"
#include "services/http/http_client.hpp"
#include "services/process/child_process.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/silent_resolver.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace DesktopUpdateService;
using test_support::ScopedEnv;
using test_support::TempDir;

// The rows build up in order of precedence: the untagged checkout, then a missing manifest tag, a
// missing latest tag, a missing current tag, tags that don't compare, and last the comparison
// itself. Where several conditions hold at once, the earlier one supplies the state and message.
TEST(LerobotUpdateVerdict, FirstMatchingRowDecides) {
  const ManifestLerobotReleaseInfo entry{"halvex/0.1.15", "m0", std::nullopt};
  const LatestLerobotTagInfo newest{"halvex/0.1.15", "abc"};
  struct Case {
    const char* name;
    LerobotUpdateFacts facts;
    const char* state;
    std::string message;
  };
  // An absent manifest and a manifest entry without a tag give the same text, so both rows share
  // it.
  const std::string kIncomplete =
      "Release metadata is incomplete because latest.json is missing modules.lerobot-halvex.tag.";
  // The facts are, in order, the untagged flag, the current commit, the current tag, the newest
  // listed tag and the manifest entry. The first row lacks nearly everything and is still a custom
  // build, because that test comes before the missing manifest.
  const Case cases[] = {
      {"untagged checkout, nothing else known", {true, "c1", std::nullopt, std::nullopt, std::nullopt},
       "custom_build", "This runtime is on an untagged local checkout."},
      {"no manifest", {false, "c1", "halvex/0.1.15", newest, std::nullopt}, "unknown", kIncomplete},
      {"manifest without tag", {false, "c1", "halvex/0.1.15", newest, ManifestLerobotReleaseInfo{}}, "unknown",
       kIncomplete},
      {"no latest tag", {false, "c1", "halvex/0.1.15", std::nullopt, entry}, "unknown",
       "Unable to resolve the latest released lerobot-halvex runtime tag."},
      {"no current tag", {false, std::nullopt, std::nullopt, newest, entry}, "unknown",
       "Installed lerobot-halvex runtime release metadata could not be determined."},
      {"current tag not a release tag", {false, "c1", "0.1.15", newest, entry}, "unknown",
       "lerobot-halvex runtime release tags could not be compared."},
      {"older", {false, "c1", "halvex/0.1.14", newest, entry}, "update_available",
       "A newer lerobot-halvex runtime release tag is available: halvex/0.1.15"},
      {"minor beats patch", {false, "c1", "halvex/0.0.99", newest, entry}, "update_available",
       "A newer lerobot-halvex runtime release tag is available: halvex/0.1.15"},
      {"equal, v form", {false, "c1", "halvex/v0.1.15", newest, entry}, "up_to_date",
       "Your lerobot-halvex runtime is on the latest released tag."},
      {"newer", {false, "c1", "halvex/0.2.0", newest, entry}, "up_to_date",
       "Your lerobot-halvex runtime is on the latest released tag."},
  };
  // The flag must follow from the state, and the current tag and commit must pass through
  // unchanged even when the verdict is unknown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = LocalSetupService::lerobot_update_verdict(c.facts);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.up_to_date, std::string(c.state) == "up_to_date");
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.current_tag, c.facts.current_tag);
    EXPECT_EQ(status.current_commit, c.facts.current_commit);
  }
  // The latest commit: the listing's, else the manifest's.
  EXPECT_EQ(LocalSetupService::lerobot_update_verdict({false, "c1", "halvex/0.1.15", newest, entry}).latest_commit,
            "abc");
  // The listing names a tag but no commit here, so the manifest's m0 fills the gap; above, the
  // listing's abc wins over it.
  EXPECT_EQ(LocalSetupService::lerobot_update_verdict(
                {false, "c1", "halvex/0.1.15", LatestLerobotTagInfo{"halvex/0.1.15", std::nullopt}, entry})
                .latest_commit,
            "m0");
  // A custom build still reports the newest tag and commit it was given; what is unknown is
  // written as null, not left out.
  auto json = write_json(LocalSetupService::lerobot_update_verdict({true, std::nullopt, std::nullopt, newest, {}}));
  EXPECT_EQ(json.dump(),
            R"({"state":"custom_build","upToDate":false,"currentCommit":null,"latestCommit":"abc","currentTag":null,)"
            R"("latestTag":"halvex/0.1.15","message":"This runtime is on an untagged local checkout."})");
}

class LerobotUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tags differ in a way that separates numeric from text order: 15 is greater than 9,
    // though "0.1.9" sorts after "0.1.15" as text. The second entry also has no commit, which must
    // not spoil the listing.
    server_.serve("/tags", R"([{"name":"halvex/0.1.15","commit":{"sha":"ABCDEF1"}},{"name":"halvex/0.1.9"}])");
    // The manifest's commit differs from the listing's, so the result shows which source was used.
    server_.serve("/latest.json", R"({"modules":{"lerobot-halvex":{"tag":"halvex/0.1.15","commit":"def"}}})");
    server_.start();
  }
  // Members are built in this order and destroyed in reverse: the shell needs the directory's path
  // and the application needs the shell, so neither may move above what it uses.
  TempDir root_;
  test_support::LoopbackServer server_;
  HeadlessShell shell_{root_.path() / "data"};
  Application app_{shell_};
};

TEST_F(LerobotUpdateCheck, ArchiveInstallComparesItsMarkerTagWithTheNewestListedTag) {
  // Both addresses are redirected to the loopback server, which keeps the check off the network.
  ScopedEnv tags("TANDRELL_LEROBOT_TAGS_URL", server_.url("/tags"));
  ScopedEnv manifest("TANDRELL_UPDATER_URL", server_.url("/latest.json"));
  // This lies under the data directory the fixture gave the shell, which is where the check looks
  // for the marker.
  fs::create_directories(root_ / "data" / "setup");
  test_support::write_file(root_ / "data" / "setup" / "lerobot_halvex_commit.json",
                      R"({"commit":"0123ABCD","tag":"halvex/0.1.14"})");
  auto status = LocalSetupService::check_lerobot_update(app_);
  EXPECT_EQ(status.state, "update_available");
  // Commits are lower-cased on both sides: 0123ABCD from the marker becomes 0123abcd, and ABCDEF1
  // from the listing becomes abcdef1.
  EXPECT_EQ(status.current_commit, "0123abcd");
  EXPECT_EQ(status.current_tag, "halvex/0.1.14");
  EXPECT_EQ(status.latest_tag, "halvex/0.1.15");
  EXPECT_EQ(status.latest_commit, "abcdef1");
  EXPECT_EQ(status.message, "A newer lerobot-halvex runtime release tag is available: halvex/0.1.15");
}

// Extraction pulls a dotted number out of free text, while the two parsers reject what doesn't
// fit. The simple parser wants three segments, so 1.2 fails there; the segment parser takes other
// lengths, such as 1.2.3.1.
TEST(VersionCore, ExtractAndParse) {
  EXPECT_EQ(extract_version_core("v1.2.3"), "1.2.3");
  EXPECT_EQ(extract_version_core("1.4.0-beta.2"), "1.4.0");
  // The trailing dot is dropped, so the core never ends in an empty segment here.
  EXPECT_EQ(extract_version_core("release 2.0."), "2.0");
  EXPECT_EQ(extract_version_core("latest"), std::nullopt);
  EXPECT_EQ(extract_version_core("   "), std::nullopt);
  // Surrounding blanks and a capital V are accepted as well as the lower-case prefix.
  EXPECT_EQ(parse_simple_version(" V0.5.10 "), (std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{0, 5, 10}));
  EXPECT_EQ(parse_simple_version("1..4"), std::nullopt);
  EXPECT_EQ(parse_simple_version("1.2"), std::nullopt);
  EXPECT_EQ(parse_numeric_version_segments("1.2.3.1"), (std::vector<std::uint64_t>{1, 2, 3, 1}));
  // This is the largest unsigned 64-bit value. One more has to yield no result, because wrapping
  // around to 0 would make a huge version look old.
  EXPECT_EQ(parse_numeric_version_segments("18446744073709551615"), (std::vector<std::uint64_t>{18446744073709551615u}));
  EXPECT_EQ(parse_numeric_version_segments("18446744073709551616"), std::nullopt);
}

TEST(VersionCompare, TargetNewerThanCurrent) {
  struct Case {
    const char* current;
    const char* target;
    bool newer;
  };
  const Case cases[] = {
      {"0.5.3", "0.5.10", true},         {"0.5.3", "v0.5.3", false},
      {"0.5.3", " 0.5.3 ", false},       {"0.5.3", "0.5.2", false},
      {"1.2.3", "1.2.3.1", true},        {"1.2.3", "1.2", false},
      {"1.2.3", "1.3.0-rc.1", true},     {"1.2.3", "latest", true},
      {"1.2.3", "1..4", true},           {"1.2.3", "123456789012345678901", true},
      {"1.2", "1.2.0", false},           {"2.0.0", "10.0.0", true},
      {"latest", " latest ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.current, c.target));
    EXPECT_EQ(is_target_newer_version(c.current, c.target), c.newer);
  }
}

TEST(DesktopUpdateStatusFromManifest, KeysTrimmingAndForce) {
  struct Case {
    const char* manifest;
    bool available;
    std::optional<std::string> target;
    std::optional<std::string> notes;
    bool force;
  };
  // Version and notes are trimmed, and blank text counts as absent. A version that isn't a string
  // gives no target, and force must be a real boolean, so the string "true" doesn't set it. Force
  // is separate from availability: the exact version 0.5.3 keeps it with no update available, but
  // the padded one doesn't, although both report the target 0.5.3.
  const Case cases[] = {
      {R"({"version":"0.5.10","notes":" Fixes ","force":true})", true, "0.5.10", "Fixes", true},
      {R"({"version":" 0.5.3 ","force":true})", false, "0.5.3", std::nullopt, false},
      {R"({"version":"0.5.3","force":true})", false, "0.5.3", std::nullopt, true},
      {R"({"version":1.2,"force":true})", false, std::nullopt, std::nullopt, false},
      {R"({"version":"0.6.0","force":"true","notes":"   "})", true, "0.6.0", std::nullopt, false},
      {R"({"version":"   "})", false, std::nullopt, std::nullopt, false},
      {"[]", false, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    // The dereference relies on each manifest in the table being well-formed JSON, including the
    // bare array.
    auto status = update_status_from_manifest(*parse_json(c.manifest), "0.5.3");
    EXPECT_EQ(status.update_available, c.available);
    EXPECT_EQ(status.target_version, c.target);
    EXPECT_EQ(status.release_notes, c.notes);
    EXPECT_EQ(status.force, c.force);
    EXPECT_TRUE(status.parity_passed);
    // A manifest that parses but offers no usable version means no update, not an error.
    EXPECT_EQ(status.error, std::nullopt);
  }
}

// The three failures stay distinguishable by their text: an HTTP error status, a body that doesn't
// parse, and a request that gets no response.
TEST(DesktopUpdateManifest, FailuresAreReportedInsideTheStatus) {
  test_support::LoopbackServer server;
  server.serve("/gone.json", "", 404);
  server.serve("/bad.json", "{not json");
  server.start();
  auto gone = read_updater_manifest(server.url("/gone.json"));
  EXPECT_EQ(gone.error(), "Updater manifest request to " + server.url("/gone.json") + " returned HTTP 404 Not Found");
  auto bad = read_updater_manifest(server.url("/bad.json"));
  // Only the start is compared, since the parser's own wording follows it.
  EXPECT_TRUE(bad.error().starts_with("Failed to parse updater manifest from " + server.url("/bad.json") + ": "));
  // The failed read is passed on as it is. The status keeps the current version and carries the
  // text in its error field, so a caller gets a normal object to show.
  auto status = update_status_from_manifest(gone, "0.5.3");
  EXPECT_EQ(write_json(status).dump(),
            R"({"updateAvailable":false,"currentVersion":"0.5.3","targetVersion":null,"releaseNotes":null,)"
            R"("parityPassed":true,"force":false,"error":")" +
                gone.error() + R"("})");
  // With the server stopped, the same address that answered 404 before now fails at the
  // connection.
  server.stop();
  EXPECT_TRUE(read_updater_manifest(server.url("/gone.json"))
                  .error()
                  .starts_with("Failed to fetch updater manifest from " + server.url("/gone.json") + ": "));
}

TEST(DesktopUpdateManifest, ReadableSettingsFileWinsOverTheVariable) {
  TempDir home;
  // An empty home directory keeps the settings of the account that runs the tests out of the
  // result.
  ScopedEnv home_env("HOME", home.path().string());
  // Nothing connects to this address; it only has to differ from the default, so that its absence
  // from the result shows the variable was passed over.
  ScopedEnv url("TANDRELL_UPDATER_URL", "http://127.0.0.1:1/ignored.json");
  // No settings file: the production default of the settings is in effect.
  EXPECT_NE(resolve_updater_manifest_url(), "http://127.0.0.1:1/ignored.json");
}

TEST(DebugCheckUpdates, VerdictTexts) {
  using Obtain = std::expected<std::function<SelfUpdateCheck()>, std::string>;
  // Wraps a ready result in the two stages the function expects: the outer call obtains a checker
  // and the inner one runs it. Either can fail, and each failure has its own text.
  auto with = [](SelfUpdateCheck result) {
    return debug_check_updates([result]() -> Obtain { return [result] { return result; }; });
  };
  // A successful check holding no version means there is nothing newer.
  EXPECT_EQ(*with(std::nullopt), "No updates available");
  EXPECT_EQ(*with(std::optional<std::string>("0.6.0")), "Update found: 0.6.0");
  EXPECT_EQ(with(std::unexpected(std::string("timed out"))).error(),
            "Update check failed: timed out\n\nPossible causes:\n- Network connectivity issues\n"
            "- GitHub API rate limiting\n- SSL certificate problems\n- Corporate firewall blocking requests\n"
            "- Missing User-Agent headers");
  // Failing to obtain the checker ends before any check runs, so the list of possible causes isn't
  // added.
  EXPECT_EQ(debug_check_updates([]() -> Obtain { return std::unexpected(std::string("no key")); }).error(),
            "Failed to get updater: no key");
}

// Runs in a death test's child, under a name server that never answers: each update check run
// by the developer tool ends soon after SIGTERM, though its request's name lookup never would.
[[noreturn]] void quit_update_checks_nobody_can_resolve() {
  using namespace std::chrono_literals;
  // Leaves the child at once with status 1, without running destructors or exit handlers. A
  // process started earlier therefore has to be killed before this is called.
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  };
  auto silenced = test_support::silence_the_resolver();
  if (!silenced) fail(silenced.error());
  // Refers to the object that silenced owns, so silenced must stay alive for the whole loop.
  auto& asked = **silenced;
  // Far under what the resolver takes (its tries run for minutes), and under what a request
  // waited for before its quit cut it short (7 s and more after the signal).
  constexpr auto kQuitBound = 3s;
  // The host each command fetches from first, asked for once the program is ready for a signal
  // (the start's own requests come earlier). The library check begins with the release tags;
  // the desktop check reads the environment's address, not the variable.
  const auto desktop_manifest = parse_url(built_in_cloud_addresses().production_updater_manifest_url);
  if (!desktop_manifest) fail("the built-in updater address does not parse");
  const std::pair<const char*, std::string> checks[] = {{"check_lerobot_update", "tags.studio.test"},
                                                        {"desktop_update_check", desktop_manifest->host}};
  for (const auto& [command, host] : checks) {
    TempDir home;
    // Clears the names seen so far, so that a lookup left over from the previous command can't be
    // taken for this one's.
    if (!asked.forget(30s)) fail("the name server did not read its marker query within 30 s");
    SpawnOptions options;
    options.argv = {test_support::studio_invoke_path(), "--data-dir", (home / "data").string(), command};
    options.env = {{"HOME", home.path().string()},
                   {"TANDRELL_UPDATER_URL", std::string("http://updates.studio.test/latest.json")},
                   {"TANDRELL_LEROBOT_TAGS_URL", std::string("http://tags.studio.test/tags")}};
    // The program's output is discarded; the verdict rests on its exit status and the time it
    // took.
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    auto invoked = ChildProcess::spawn(options);
    if (!invoked) fail(std::string("failed to start studio-invoke: ") + invoked.error());
    const auto& child = *invoked;
    // Up to 3000 waits of 10 ms, about 30 s. An early exit of the program also ends the loop, and
    // the next check then reports the missing lookup.
    for (int i = 0; i < 3000 && !asked.contains(host) && !child->try_wait(); ++i) std::this_thread::sleep_for(10ms);
    if (!asked.contains(host)) {
      child->signal_group(SIGKILL);
      fail(fmt::format("{}: the name server was never asked for {} within 30 s", command, host));
    }
    // Sent only once the lookup is known to be under way, since a signal before that would not
    // test a quit held up by it.
    child->signal_group(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    auto ended = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitBound));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    if (!ended) {
      // The kill comes before the wait: without it, waiting for a program that ignored the first
      // signal could block here too.
      child->signal_group(SIGKILL);
      child->wait();
      fail(fmt::format("{}: still running {} s after SIGTERM while its name lookup went unanswered", command,
                       std::chrono::duration_cast<std::chrono::seconds>(kQuitBound).count()));
    }
    // The shell convention for death by signal, 128 + 15 = 143. A normal exit within the time
    // limit isn't enough.
    if (ended->code != 128 + SIGTERM)
      fail(fmt::format("{}: ended with {} instead of the signal's status", command, describe_exit_status(*ended)));
    std::fprintf(stderr, "%s ended %lld ms after SIGTERM\n", command, static_cast<long long>(took.count()));
  }
  // Reached only when both commands passed; this zero is what the parent test looks for.
  std::_Exit(0);
}

TEST(UpdateCheckQuit, AnUnansweredNameLookupDoesNotHoldTheQuit) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // so the resolver change and the spawned programs start from a process without leftover threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quit_update_checks_nobody_can_resolve(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace studio
