// The kiosk's release tags and update check: prefixes, the version form, the newest of a
// listing, the listing's shapes, the fetch and its texts, the two caches on an injected clock,
// whether a checkout contains a commit, and the verdicts of the update check.
#include <gtest/gtest.h>

#include "services/setup/kiosk_release_tags.hpp"
#include "services/setup/kiosk_update_check.hpp"
#include "setup/kiosk_fixtures.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
namespace K = KioskUpdateService;

TEST(KioskTagPrefix, TrimmedValueOrTheDefault) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "kiosk/"}, {"   ", "kiosk/"}, {"", "kiosk/"}, {" app/ ", "app/"}, {"\xff", "kiosk/"}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("TANDRELL_KIOSK_APP_TAG_PREFIX", value);
    EXPECT_EQ(K::resolve_prefix_env("TANDRELL_KIOSK_APP_TAG_PREFIX", "kiosk/"), expected) << value.value_or("(unset)");
  }
}

TEST(KioskReleaseTag, NewestOfAListingWithThePrefix) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> newest;
  };
  const Case cases[] = {
      {{"halvex/v1.2.3", "halvex/1.10.0", "halvex/1.9.9"}, "halvex/1.10.0"},
      {{"halvex/1.2.3", "halvex/v1.2.3"}, "halvex/1.2.3"},  // equal versions: the earlier stays
      {{"halvex/1.2.3-rc1", "halvex/1.2", "halvex/V1.2.3", "halvex/1.2.3.4", "kiosk/9.0.0", "halvex/1..3"},
       std::nullopt},
      {{"  halvex/0.0.1 \t"}, "halvex/0.0.1"},
      {{"halvex/+1.0.0", "halvex/007.0.0"}, "halvex/007.0.0"},
      {{"halvex/18446744073709551615.0.0", "halvex/18446744073709551616.0.0"}, "halvex/18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    std::vector<LatestTagInfo> tags;
    for (const auto& n : c.names) tags.push_back({n, std::nullopt});
    auto newest = K::select_latest_prefixed_tag(tags, "halvex/");
    EXPECT_EQ(newest ? std::optional(newest->name) : std::nullopt, c.newest) << c.names.front();
  }
  EXPECT_EQ(K::parse_prefixed_semver(" kiosk/v1.4.0 ", "kiosk/"), (SemanticVersion{1, 4, 0}));
  EXPECT_FALSE(K::parse_prefixed_semver("Kiosk/1.4.0", "kiosk/"));
}

TEST(KioskReleaseTag, CandidatesOfTheListingShapes) {
  struct Case {
    const char* body;
    std::vector<LatestTagInfo> candidates;
  };
  const Case cases[] = {
      {R"({"tags":{"tags":["kiosk/1.0.0"]}})", {{"kiosk/1.0.0", std::nullopt}}},
      {R"({"tags":"kiosk/1.0.0"})", {}},
      {R"({"other":[]})", {}},
      {R"(42)", {}},
      {R"([{"name":" ","tag":"kiosk/2.0.0"},{"tag":"kiosk/2.0.0"}])", {{"kiosk/2.0.0", std::nullopt}}},
      {R"([{"name":"kiosk/1.0.0","commit":{"sha":"  "}},{"name":"kiosk/1.1.0","commit":{"sha":" ABC123 "}}])",
       {{"kiosk/1.0.0", std::nullopt}, {"kiosk/1.1.0", "ABC123"}}},
      {R"(["  ", " kiosk/3.0.0 ", 7, null, {"name":5}])", {{"kiosk/3.0.0", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(K::extract_tag_refs_from_value(*parse_json(c.body)), c.candidates) << c.body;
}

class KioskTagListing : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/tags", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
  }
  void answer(std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    status_ = status;
  }
  KioskTagResult fetch() { return K::fetch_latest_tag_from_api("TANDRELL_KIOSK_APP_TAGS_URL", "unused://", "kiosk/"); }

  test_support::LoopbackServer server_;
  std::mutex mutex_;
  std::string body_ = "[]";
  int status_ = 200;
  ScopedEnv url_{"TANDRELL_KIOSK_APP_TAGS_URL", std::nullopt};
};

TEST_F(KioskTagListing, FetchAnswersAndFailureTexts) {
  ScopedEnv url("TANDRELL_KIOSK_APP_TAGS_URL", server_.url("/tags"));
  answer(R"([{"name":"kiosk/1.2.0","commit":{"sha":"abc1234"}},{"name":"kiosk/1.10.0"}])");
  auto found = fetch();
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  EXPECT_EQ(**found, (LatestTagInfo{"kiosk/1.10.0", std::nullopt}));
  EXPECT_EQ(server_.header("/tags", "User-Agent"), "HalvexStudio/kiosk-tag-check");

  answer("[]");
  found = fetch();
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);  // nothing matching is no error

  answer("{}", 403);
  EXPECT_EQ(fetch().error(), "Tag request failed for TANDRELL_KIOSK_APP_TAGS_URL (403 Forbidden): " + server_.url("/tags"));
  answer("not json");
  EXPECT_TRUE(fetch().error().starts_with("Invalid tag payload for TANDRELL_KIOSK_APP_TAGS_URL: ")) << fetch().error();
  // The address is used as given, not trimmed; a loopback port nobody listens on.
  ScopedEnv closed("TANDRELL_KIOSK_APP_TAGS_URL", " http://127.0.0.1:1/tags");
  EXPECT_TRUE(fetch().error().starts_with("Failed to download tags from TANDRELL_KIOSK_APP_TAGS_URL: ")) << fetch().error();
}

TEST_F(KioskTagListing, CacheAnswersFor300SecondsFromTheFetchAndForgetsFailures) {
  ScopedEnv url("TANDRELL_KIOSK_APP_TAGS_URL", server_.url("/tags"));
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  KioskTagCache cache([&] { return now; });
  auto resolve = [&] { return K::resolve_latest_tag_cached(cache, "TANDRELL_KIOSK_APP_TAGS_URL", "unused://", "kiosk/"); };
  using std::chrono::seconds;

  answer(R"(["main"])");  // no match, which is remembered too
  ASSERT_TRUE(resolve());
  now += seconds(299);
  answer(R"(["kiosk/1.0.0"])");
  EXPECT_FALSE(*resolve());
  EXPECT_EQ(server_.requests("/tags"), 1);
  now += seconds(1);  // exactly 300 s still counts
  EXPECT_FALSE(*resolve());
  EXPECT_EQ(server_.requests("/tags"), 1);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(resolve()->value().name, "kiosk/1.0.0");
  EXPECT_EQ(server_.requests("/tags"), 2);

  // A failed refetch keeps nothing: the next call asks again.
  now += seconds(301);
  answer("{}", 500);
  EXPECT_FALSE(resolve());
  answer(R"(["kiosk/2.0.0"])");
  EXPECT_EQ(resolve()->value().name, "kiosk/2.0.0");
  EXPECT_EQ(server_.requests("/tags"), 4);
}

class KioskCheckoutState : public test_support::KioskCheckout {};

TEST_F(KioskCheckoutState, HeadContainsCommit) {
  auto head = this->head(library());
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {head, true},
      {head.substr(0, 12), true},
      {library_commits_[1], false},  // the newer release, not an ancestor of the pin
      {"0123456789abcdef0123456789abcdef01234567", std::nullopt},
      {"--help", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [commit, expected] : cases) EXPECT_EQ(K::head_contains_commit(library(), commit), expected) << commit;
  EXPECT_EQ(K::head_contains_commit(fake("missing"), head), std::nullopt);
  EXPECT_EQ(K::head_contains_commit(checkout() / "setup", this->head(checkout())), std::nullopt);  // not its own
}

TEST_F(KioskCheckoutState, UpdateCheckVerdicts) {
  struct Case {
    const char* name;
    void (*arrange)(KioskCheckoutState&);
    bool app_update;
    bool lerobot_update;
    bool app_listing_failed;
    bool library_listing_failed;
  };
  const Case cases[] = {
      {"both on their releases", [](KioskCheckoutState& t) { t.list_library({{"halvex/0.1.0", t.library_commits_[0]}}); },
       false, false, false, false},
      {"a newer app release than the tag at HEAD",
       [](KioskCheckoutState& t) {
         t.list_app({{"kiosk/1.1.0", ""}});
         t.list_library({{"halvex/0.1.0", ""}});
       },
       true, false, false, false},
      {"an older app release than the tag at HEAD",
       [](KioskCheckoutState& t) {
         t.git(t.checkout(), {"tag", "kiosk/1.2.0"});
         t.list_app({{"kiosk/1.1.9", ""}});
         t.list_library({});
       },
       false, false, false, false},
      {"a release commit that is an ancestor, without a tag at HEAD",
       [](KioskCheckoutState& t) {
         auto base = t.head(t.checkout());
         t.git(t.checkout(), {"tag", "-d", "kiosk/1.0.0"});
         t.git(t.checkout(), {"commit", "-q", "--allow-empty", "-m", "local"});
         t.list_app({{"kiosk/1.5.0", base}});
         t.list_library({{"halvex/0.2.0", t.library_commits_[1]}});
       },
       false, true, false, false},
      {"both listings failing, HEAD at the update ref",
       [](KioskCheckoutState& t) {
         t.list_app({}, 500);
         t.list_library({}, 404);
       },
       false, false, true, true},
      {"app listing failing, the update ref elsewhere",
       [](KioskCheckoutState& t) {
         t.git(t.checkout(), {"commit", "-q", "--allow-empty", "-m", "local"});
         t.list_app({}, 500);
         t.list_library({{"halvex/0.1.0", ""}});
       },
       true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    KioskTagCache app_cache, library_cache;
    auto status = K::check_updates(app_cache, library_cache);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->app_update_available, c.app_update);
    EXPECT_EQ(status->lerobot_update_available, c.lerobot_update);
    EXPECT_EQ(status->update_available, c.app_update || c.lerobot_update);
    EXPECT_EQ(status->app_current_commit, head(checkout()));
    EXPECT_EQ(status->lerobot_current_commit, head(library()));
    std::string error = status->error.value_or("");
    EXPECT_EQ(error.find("TANDRELL_KIOSK_APP_TAGS_URL") != std::string::npos, c.app_listing_failed) << error;
    EXPECT_EQ(error.find("TANDRELL_KIOSK_LEROBOT_TAGS_URL") != std::string::npos, c.library_listing_failed) << error;
    if (c.app_listing_failed) {
      EXPECT_FALSE(status->app_remote);
      EXPECT_EQ(status->app_remote_commit, K::resolve_ref_commit(checkout(), "origin/main"));
    }
    if (c.app_listing_failed && c.library_listing_failed) {
      EXPECT_EQ(error, "Tag request failed for TANDRELL_KIOSK_APP_TAGS_URL (500 Internal Server Error): " +
                           server_.url("/app-tags") +
                           " | Tag request failed for TANDRELL_KIOSK_LEROBOT_TAGS_URL (404 Not Found): " +
                           server_.url("/lib-tags"));
    }
    // Back to the clone's state for the next case.
    git(checkout(), {"reset", "-q", "--hard", "origin/main"});
    git(checkout(), {"tag", "-f", "kiosk/1.0.0", "origin/main"});
    test_support::run_process({"git", "-C", checkout().string(), "tag", "-d", "kiosk/1.2.0"});
  }
}

TEST_F(KioskCheckoutState, UpdateCheckFieldsAndTheirFallbacks) {
  git(checkout(), {"tag", "kiosk/1.3.0"});  // HEAD carries kiosk/1.0.0 and kiosk/1.3.0
  git(library(), {"tag", "halvex/0.1.1"});
  list_app({{"kiosk/1.3.0", ""}});
  list_library({{"halvex/0.2.0", library_commits_[1]}});
  KioskTagCache app_cache, library_cache;
  auto status = K::check_updates(app_cache, library_cache);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->app_current, "kiosk/1.3.0");
  EXPECT_EQ(status->app_remote, "kiosk/1.3.0");
  EXPECT_EQ(status->app_remote_commit, K::resolve_ref_commit(checkout(), "origin/main"));  // listing gave none
  EXPECT_EQ(status->lerobot_current, "halvex/0.1.1");
  EXPECT_EQ(status->lerobot_remote, "halvex/0.2.0");
  EXPECT_EQ(status->lerobot_remote_commit, library_commits_[1]);
  EXPECT_TRUE(status->lerobot_update_available);
  EXPECT_FALSE(status->error);
  EXPECT_EQ(write_json(*status).begin().key(), "updateAvailable");

  // Within 300 s the same caches answer without a request.
  EXPECT_TRUE(K::check_updates(app_cache, library_cache));
  EXPECT_EQ(server_.requests("/app-tags"), 1);
  EXPECT_EQ(server_.requests("/lib-tags"), 1);

  // An uninitialised library submodule (an empty folder, where git would answer for the
  // application) while a release is listed: nothing known of it, behind. A ref that does not
  // exist and a failing application listing: nothing to compare, no update.
  git(checkout(), {"submodule", "deinit", "-q", "-f", "modules/lerobot-halvex"});
  ASSERT_TRUE(fs::is_directory(library()));
  ScopedEnv ref("TANDRELL_KIOSK_UPDATE_REF", "origin/nowhere");
  list_app({}, 500);
  KioskTagCache fresh_app, fresh_library;
  status = K::check_updates(fresh_app, fresh_library);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->lerobot_current);
  EXPECT_FALSE(status->lerobot_current_commit);
  EXPECT_TRUE(status->lerobot_update_available);
  EXPECT_FALSE(status->app_remote_commit);
  EXPECT_FALSE(status->app_update_available);
}

TEST(KioskUpdateCheckErrors, JoinedWithABar) {
  std::optional<std::string> collected;
  K::append_error(collected, "a");
  K::append_error(collected, "b");
  EXPECT_EQ(collected, "a | b");
  std::optional<std::string> empty = "";
  K::append_error(empty, "c");
  EXPECT_EQ(empty, "c");
}

TEST(KioskUpdateCheck, NoProjectRootFailsTheCheck) {
  test_support::TempDir dir;
  DirectoryService::set_project_root_override(dir.path());
  ScopedEnv root("TANDRELL_PROJECT_ROOT", std::nullopt);
  KioskTagCache app_cache, library_cache;
  auto status = K::check_updates(app_cache, library_cache);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("Project root not found.")) << status.error();
}

}  // namespace
}  // namespace studio
