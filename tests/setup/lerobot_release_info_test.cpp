/*
 * Exercises how release tags and commits of the lerobot-halvex module are parsed, downloaded,
 * cached and recorded on disk. The first tests feed tables of strings and JSON straight into the
 * LocalSetupService helpers. The ReleaseServer tests then point environment variables at a
 * loopback HTTP server, so the download paths run against canned answers. The CommitMarker tests
 * build a temporary data directory, sometimes with real git repositories, and compare the marker
 * file written there. Environment overrides are scoped objects, so each must stay alive for as
 * long as the call that reads it.
 */
#include <gtest/gtest.h>

#include "core/application.hpp"
#include "services/setup/lerobot_release_info.hpp"
#include "setup/setup_fixtures.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackServer;
using test_support::read_file;
using test_support::run_process;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using Tags = std::vector<LatestLerobotTagInfo>;

// Parsing needs the lowercase prefix and exactly three numbers, but tolerates outer spaces, one v,
// a plus sign and leading zeros. Each number must fit in 64 unsigned bits: 18446744073709551615 is
// accepted, while one more yields nullopt instead of wrapping to 0.
TEST(HalvexSemver, AcceptsOnlyThreeNumbersAfterThePrefix) {
  const std::pair<const char*, std::optional<SemanticVersion>> cases[] = {
      {"halvex/0.1.15", SemanticVersion{0, 1, 15}},
      {"  halvex/v01.2.3 ", SemanticVersion{1, 2, 3}},
      {"halvex/+1.2.3", SemanticVersion{1, 2, 3}},
      {"halvex/18446744073709551615.0.0", SemanticVersion{18446744073709551615ull, 0, 0}},
      {"halvex/18446744073709551616.0.0", std::nullopt},
      {"halvex/1.2", std::nullopt},
      {"halvex/1.2.3.4", std::nullopt},
      {"halvex/1.2.3-rc1", std::nullopt},
      {"HALVEX/1.2.3", std::nullopt},
      {"halvex/1..3", std::nullopt},
      {"halvex/vv1.2.3", std::nullopt},
      {"halvex/-1.2.3", std::nullopt},
      {"v1.0.0", std::nullopt},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(LocalSetupService::parse_halvex_semver(tag), expected) << tag;
}

TEST(HalvexTags, SelectionCommitsAndArchiveNames) {
  // Versions compare as numbers: 0.1.15 beats 0.1.9 although it sorts lower as text. The winning
  // entry comes back with its name trimmed and its own commit attached, and main is skipped
  // because it doesn't parse.
  auto latest = LocalSetupService::select_latest_halvex_tag(
      Tags{{"halvex/0.1.9", std::nullopt}, {" halvex/0.1.15 ", "abc1234"}, {"main", std::nullopt}});
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, (LatestLerobotTagInfo{"halvex/0.1.15", "abc1234"}));
  // Both names parse to 0.2.0, so this is a tie, and the entry listed first wins.
  latest = LocalSetupService::select_latest_halvex_tag(Tags{{"halvex/v0.2.0", std::nullopt}, {"halvex/0.2.0", "1234567"}});
  EXPECT_EQ(latest->name, "halvex/v0.2.0");
  EXPECT_FALSE(LocalSetupService::select_latest_halvex_tag(Tags{{"main", std::nullopt}, {"v1.0.0", std::nullopt}}));

  // A commit is trimmed and lowercased. Seven hex digits are enough and six are not; abcdefg has
  // the length but g is not a hex digit.
  const std::pair<const char*, std::optional<std::string>> commits[] = {
      {" ABCDEF1 ", "abcdef1"}, {"abcdef", std::nullopt}, {std::string(41, 'a').c_str(), std::nullopt},
      {"abcdefg", std::nullopt}, {"0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567"}};
  for (const auto& [text, expected] : commits)
    EXPECT_EQ(LocalSetupService::normalize_git_commit_sha(text), expected) << text;

  // The tag is what stands between the last fixed part of the archive name and .zip, once any
  // query or fragment is cut off. It must still parse as a version, so latest and an empty
  // remainder give nullopt, and the extension is case-sensitive.
  const std::pair<const char*, std::optional<std::string>> zips[] = {
      {"https://cdn/x/lerobot-halvex_halvex-0.1.15.zip?x=1", "halvex/0.1.15"},
      {"https://cdn/x/lerobot-halvex_halvex-0.1.15.zip#frag", "halvex/0.1.15"},
      {"lerobot-halvex_halvex-v1.0.0.zip", "halvex/v1.0.0"},
      {"https://cdn/x/lerobot-halvex_halvex-latest.zip", std::nullopt},
      {"https://cdn/x/lerobot-halvex_halvex-0.1.15.ZIP", std::nullopt},
      {"https://cdn/x/lerobot-halvex_halvex-.zip", std::nullopt},
  };
  for (const auto& [url, expected] : zips) EXPECT_EQ(LocalSetupService::lerobot_tag_from_zip_url(url), expected) << url;
}

TEST(HalvexTags, ListingShapes) {
  struct Case {
    const char* json;
    Tags expected;
  };
  // Entries may be plain strings or objects, in a bare array or nested under tags. Blank strings
  // and numbers are dropped, and a bad commit loses only the commit, not its entry. The tag field
  // replaces a name that is missing or not a string, but an empty name discards the entry even
  // when tag is filled.
  const Case cases[] = {
      {R"(["halvex/1.0.0", " ", 5])", {{"halvex/1.0.0", std::nullopt}}},
      {R"({"tags": {"tags": ["a"]}})", {{"a", std::nullopt}}},
      {R"({"other": []})", {}},
      {R"([{"name": " halvex/1.0.0 ", "commit": {"sha": "ABCDEF1"}}, {"name": "x", "commit": {"sha": "abcdef"}}])",
       {{"halvex/1.0.0", "abcdef1"}, {"x", std::nullopt}}},
      {R"([{"name": "", "tag": "halvex/1.0.0"}, {"tag": " t "}, {"name": 3, "tag": "u"}])",
       {{"t", std::nullopt}, {"u", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto json = parse_json(c.json);
    ASSERT_TRUE(json);
    EXPECT_EQ(LocalSetupService::extract_tag_infos_from_value(*json), c.expected) << c.json;
  }
}

class ReleaseServer : public ::testing::Test {
 protected:
  // Routes cover good, empty, malformed and failing answers for both the tag list and the
  // manifest. They are registered before the server starts, and tests ask for URLs only after
  // that.
  void SetUp() override {
    server_.serve("/tags", R"([{"name":"halvex/0.1.9"},{"name":"halvex/0.1.15","commit":{"sha":"ABCDEF1"}}])");
    server_.serve("/tags-none", R"(["main","v1.0.0"])");
    server_.serve("/tags-bad", "not json");
    server_.serve("/tags-gone", "", 404);
    server_.serve("/manifest", R"({"version":"1.0.0","modules":{"lerobot-halvex":)"
                               R"({"tag":" halvex/0.1.15 ","commit":"ABCDEF1","zip_url":"  "}}})");
    server_.serve("/manifest-untagged", R"({"modules":{"lerobot-halvex":{"tag":"0.1.15","commit":"xyz"}}})");
    server_.serve("/manifest-empty", R"({"modules":{}})");
    server_.serve("/manifest-twice", R"({"modules":{},"modules":{}})");
    server_.serve("/manifest-gone", "", 503);
    server_.start();
  }
  LoopbackServer server_;
};

TEST_F(ReleaseServer, TagListingOutcomes) {
  // A filled error means the fetch must fail. Otherwise it must succeed, and latest may still be
  // nullopt: a list without a usable tag is a valid answer, not an error.
  struct Case {
    std::string url;
    std::optional<LatestLerobotTagInfo> latest;
    std::string error;
  };
  const Case cases[] = {
      {server_.url("/tags"), LatestLerobotTagInfo{"halvex/0.1.15", "abcdef1"}, ""},
      {server_.url("/tags-none"), std::nullopt, ""},
      {server_.url("/tags-bad"), std::nullopt, "Invalid lerobot tags payload: "},
      {server_.url("/tags-gone"), std::nullopt, "Lerobot tag request failed (404 Not Found): " + server_.url("/tags-gone")},
      {"", std::nullopt, "Failed to download lerobot tags: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ScopedEnv url("TANDRELL_LEROBOT_TAGS_URL", c.url);
    auto result = LocalSetupService::fetch_latest_lerobot_tag_from_api();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.latest);
    } else {
      ASSERT_FALSE(result);
      // Only the beginning is compared, because the parser or transport adds its own detail after
      // the fixed text.
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
  }
  EXPECT_EQ(server_.header("/tags", "User-Agent"), "HalvexStudio/lerobot-tag-check");
}

TEST_F(ReleaseServer, ManifestEntryIsCleaned) {
  {
    ScopedEnv url("TANDRELL_UPDATER_URL", server_.url("/manifest"));
    auto info = LocalSetupService::read_manifest_lerobot_release_info();
    // The result has two layers: the outer one says whether the download and parsing worked, the
    // inner one whether the manifest has an entry for the module. Both must hold before a field is
    // read.
    ASSERT_TRUE(info && *info) << (info ? "none" : info.error());
    EXPECT_EQ((*info)->tag, "halvex/0.1.15");
    EXPECT_EQ((*info)->commit, "abcdef1");
    // A zip_url made only of spaces counts as absent.
    EXPECT_EQ((*info)->zip_url, std::nullopt);
  }
  {
    ScopedEnv url("TANDRELL_UPDATER_URL", server_.url("/manifest-untagged"));
    auto info = LocalSetupService::read_manifest_lerobot_release_info();
    ASSERT_TRUE(info && *info);
    // A tag without the halvex/ prefix and a commit that isn't hex are each dropped, yet the entry
    // itself survives with empty fields.
    EXPECT_EQ((*info)->tag, std::nullopt);
    EXPECT_EQ((*info)->commit, std::nullopt);
  }
  {
    ScopedEnv url("TANDRELL_UPDATER_URL", server_.url("/manifest-empty"));
    auto info = LocalSetupService::read_manifest_lerobot_release_info();
    ASSERT_TRUE(info);
    // No module entry is a successful read that found nothing, unlike the failures below.
    EXPECT_EQ(*info, std::nullopt);
  }
  const std::pair<std::string, std::string> errors[] = {
      {"/manifest-twice", "Invalid updater manifest JSON: duplicate field `modules`"},
      {"/manifest-gone", "Updater manifest download failed (503 Service Unavailable): " + server_.url("/manifest-gone")},
  };
  for (const auto& [path, error] : errors) {
    ScopedEnv url("TANDRELL_UPDATER_URL", server_.url(path));
    auto info = LocalSetupService::read_manifest_lerobot_release_info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), error);
  }
}

TEST_F(ReleaseServer, TagCacheAnswersFor300SecondsAndNeverCachesAFailure) {
  using namespace std::chrono;
  auto now = steady_clock::time_point(seconds(1000));
  // Atomic because the handler increments it while serving a request and the test reads it from
  // its own thread.
  std::atomic<int> requests{0};
  std::string tags = R"(["halvex/0.1.15"])";
  int status = 200;
  server_.routes().Get("/counted", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = status;
    res.set_content(tags, "application/json");
  });
  ScopedEnv url("TANDRELL_LEROBOT_TAGS_URL", server_.url("/counted"));
  // The cache receives its fetch function and its clock from outside. The clock lambda reads now
  // by reference, so advancing that variable moves time without sleeping.
  LerobotTagCache cache([] { return LocalSetupService::fetch_latest_lerobot_tag_from_api(); }, [&] { return now; });

  EXPECT_EQ(cache.lookup()->name, "halvex/0.1.15");
  EXPECT_EQ(requests, 1);
  // The server now offers a newer tag, so getting 0.1.15 again shows that the answer came from the
  // cache.
  tags = R"(["halvex/0.2.0"])";
  now += seconds(300);
  EXPECT_EQ(cache.lookup()->name, "halvex/0.1.15") << "exactly 300 s still counts";
  EXPECT_EQ(requests, 1);
  // At 300.001 s the entry has expired and a refetch happens. It fails, and the expired 0.1.15 is
  // not used as a fallback.
  now += milliseconds(1);
  status = 500;
  EXPECT_EQ(cache.lookup(), std::nullopt) << "a failed refetch answers none";
  EXPECT_EQ(requests, 2);
  status = 200;
  // The clock hasn't moved since the failure, so the third request happens only because nothing
  // was stored for it.
  EXPECT_EQ(cache.lookup()->name, "halvex/0.2.0") << "the failure was not cached";
  EXPECT_EQ(requests, 3);
  tags = R"(["main"])";
  now += seconds(301);
  EXPECT_EQ(cache.lookup(), std::nullopt);
  now += seconds(10);
  EXPECT_EQ(cache.lookup(), std::nullopt) << "an answer of none is cached too";
  // Two lookups ran since the count was 3, but only the first reached the server.
  EXPECT_EQ(requests, 4);
}

// An application data directory whose fork checkout can be a real git repository.
class CommitMarker : public ::testing::Test {
 protected:
  fs::path setup_dir() const { return root_ / "data" / "setup"; }
  fs::path fork() const { return root_ / "data" / "modules" / "lerobot-halvex"; }
  // Runs git inside the fork directory, which must already exist. Identity comes from the
  // environment, so commits work on a machine with no git user configured. A failed assertion here
  // returns from this helper only and doesn't stop the calling test.
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", fork().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_process(argv, {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
                                  "GIT_COMMITTER_EMAIL=t@t"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // Returns the raw text, so the tests also pin the indentation and field order of the marker.
  std::string marker() const { return read_file(setup_dir() / "lerobot_halvex_commit.json"); }

  void SetUp() override { fs::create_directories(setup_dir()); }

  // Declaration order matters: the shell takes its path from root_ and the application takes the
  // shell, so each must be built after the one it uses and destroyed before it.
  TempDir root_;
  HeadlessShell shell_{root_.path() / "data"};
  Application app_{shell_};
  // No manifest is reachable: nothing listens on port 1.
  ScopedEnv manifest_{"TANDRELL_UPDATER_URL", "http://127.0.0.1:1/latest.json"};
};

TEST_F(CommitMarker, ArchiveInstallKeepsTheOldTagButNotTheOldCommit) {
  ASSERT_TRUE(LocalSetupService::write_current_lerobot_commit_with_tag(setup_dir(), "abcdef1", "halvex/0.1.9"));
  EXPECT_EQ(marker(), "{\n  \"commit\": \"abcdef1\",\n  \"tag\": \"halvex/0.1.9\"\n}");
  // This archive name carries no version, so the tag 0.1.9 is carried over from the old marker.
  // The commit abcdef1 can't be vouched for after an archive install, so the tag takes its place
  // in the commit field.
  LocalSetupService::persist_current_lerobot_marker(setup_dir(), app_, "https://cdn/x/lerobot-halvex_halvex-latest.zip");
  EXPECT_EQ(marker(), "{\n  \"commit\": \"halvex/0.1.9\",\n  \"tag\": \"halvex/0.1.9\"\n}");
  EXPECT_EQ(LocalSetupService::read_current_lerobot_tag_marker(app_), "halvex/0.1.9");

  // A tag-only marker: its commit holds the tag, and the archive name gives the newer one.
  LocalSetupService::persist_current_lerobot_marker(setup_dir(), app_, "https://cdn/x/lerobot-halvex_halvex-0.1.15.zip");
  EXPECT_EQ(marker(), "{\n  \"commit\": \"halvex/0.1.15\",\n  \"tag\": \"halvex/0.1.15\"\n}");
  // With no tag field, a commit that holds a tag serves as the tag, and unknown fields are
  // ignored.
  write_file(setup_dir() / "lerobot_halvex_commit.json", R"({"commit":"halvex/0.1.15","extra":1})");
  EXPECT_EQ(LocalSetupService::read_current_lerobot_tag_marker(app_), "halvex/0.1.15");
  write_file(setup_dir() / "lerobot_halvex_commit.json", R"({"tag":"halvex/0.1.15"})");
  // The commit field is required: a marker with only a tag reads as no marker at all.
  EXPECT_EQ(LocalSetupService::read_current_lerobot_marker(app_), std::nullopt);
}

TEST_F(CommitMarker, CheckoutTagAndCommitComeFromGit) {
  // SetUp creates only the setup directory, so the fork doesn't exist yet.
  EXPECT_EQ(LocalSetupService::read_current_lerobot_git_tag(app_), std::nullopt) << "no checkout";
  fs::create_directories(fork());
  git({"init", "-q"});
  write_file(fork() / "f", "x");
  git({"add", "f"});
  git({"commit", "-q", "-m", "one"});
  // All three tags sit on the same commit, so the highest version must be picked and the unrelated
  // name passed over.
  git({"tag", "halvex/0.1.9"});
  git({"tag", "halvex/0.1.15"});
  git({"tag", "unrelated"});
  auto head = run_process({"git", "-C", fork().string(), "rev-parse", "HEAD"}).out;
  // Removes the newline that rev-parse prints after the hash.
  head.pop_back();
  EXPECT_EQ(LocalSetupService::read_current_lerobot_git_tag(app_), "halvex/0.1.15");
  EXPECT_EQ(LocalSetupService::read_current_lerobot_git_commit(app_), head);
  // The checkout wins over the archive name and over an older marker.
  ASSERT_TRUE(LocalSetupService::write_current_lerobot_commit_with_tag(setup_dir(), "1234567", std::nullopt));
  LocalSetupService::persist_current_lerobot_marker(setup_dir(), app_, "https://cdn/x/lerobot-halvex_halvex-0.2.0.zip");
  // Neither 0.2.0 from the archive name nor 1234567 from the old marker survives.
  EXPECT_EQ(marker(), "{\n  \"commit\": \"" + head + "\",\n  \"tag\": \"halvex/0.1.15\"\n}");
}

// Git searches parent directories for a repository, so running it in an unpacked fork would find
// the one at the root and report that commit and tag as the fork's own.
TEST_F(CommitMarker, AGitTreeAroundTheDataFolderIsNeverTakenForTheFork) {
  // A home kept as a repository: the unpacked fork (no .git of its own) lies inside it.
  fs::create_directories(fork());
  write_file(fork() / "VERSION", "halvex/0.1.9");
  auto in_home = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", root_.path().string()});
    auto out = run_process(args, {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
                                  "GIT_COMMITTER_EMAIL=t@t"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  };
  in_home({"init", "-q"});
  in_home({"add", "."});
  in_home({"commit", "-q", "-m", "dotfiles"});
  // This version appears nowhere else in the test, so a leak from the outer repository would be
  // plain to see.
  in_home({"tag", "halvex/9.9.9"});

  EXPECT_EQ(LocalSetupService::read_current_lerobot_git_commit(app_), std::nullopt);
  EXPECT_EQ(LocalSetupService::read_current_lerobot_git_tag(app_), std::nullopt);
  LocalSetupService::persist_current_lerobot_marker(setup_dir(), app_, "https://cdn/x/lerobot-halvex_halvex-0.1.9.zip");
  // With the outer repository ignored, the fork is treated as an archive install: the tag comes
  // from the archive name and also fills the commit field.
  EXPECT_EQ(marker(), "{\n  \"commit\": \"halvex/0.1.9\",\n  \"tag\": \"halvex/0.1.9\"\n}");
}

}  // namespace
}  // namespace studio
