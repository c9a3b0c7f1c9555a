/*
 * Exercises dataset discovery on a throwaway cache directory. The tests lay out folders under
 * halvex-studio, describe them in meta/info.json, pass the parent cache path to
 * discover_datasets_in and compare the summaries that come back. A missing halvex-studio folder
 * gives an empty list and an unusable entry just drops out, but a folder that exists and cannot be
 * read fails the whole call.
 */
#include <gtest/gtest.h>

#include "common/json_codec.hpp"
#include "modules/control/services/remote_control/remote_replay_service.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> names(const std::vector<ReplayDatasetSummary>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

class ReplayDatasets : public ::testing::Test {
 protected:
  fs::path datasets() const { return cache_.path() / "halvex-studio"; }
  void dataset(const std::string& dir, const std::string& info) { write_file(datasets() / dir / "meta" / "info.json", info); }
  TempDir cache_;
};

TEST_F(ReplayDatasets, MissingDirectoryIsAnEmptyList) {
  auto list = RemoteReplayService::discover_datasets_in(cache_.path());
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
}

TEST_F(ReplayDatasets, SummaryOfEachReadableDataset) {
  // The blanks around the folder name are trimmed from name and repo_id, while path keeps them
  // because it has to lead to the real directory.
  dataset(" demo ", R"({"total_episodes":4,"total_frames":1200,"fps":30})");
  auto list = RemoteReplayService::discover_datasets_in(cache_.path());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const auto& d = list->front();
  EXPECT_EQ(d.name, "demo");
  EXPECT_EQ(d.repo_id, "halvex-studio/demo");
  EXPECT_EQ(d.path, (datasets() / " demo ").string());
  EXPECT_EQ(d.total_episodes, 4u);
  EXPECT_EQ(d.total_frames, 1200u);
  ASSERT_TRUE(d.created_at_ms);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(*d.created_at_ms), static_cast<double>(now_ms), 60000.0);

  auto json = write_json(d);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys counts as well as their spelling.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "repoId", "path", "createdAtMs", "totalEpisodes", "totalFrames"}));
}

TEST_F(ReplayDatasets, CountsThatAreNotNonNegativeIntegersReadAsZero) {
  struct Case {
    const char* dir;
    const char* info;
    std::uint64_t episodes;
    std::uint64_t frames;
  };
  // Each count is judged on its own: in case a, -1 reads as 0 while 10 survives. Valid JSON that
  // is not an object, as in case d, still lists the dataset. Case e holds 2^64 - 1, the largest
  // std::uint64_t. The folder names are already in sorted order, so result i lines up with case i.
  const Case cases[] = {{"a", R"({"total_episodes":-1,"total_frames":10})", 0, 10},
                        {"b", R"({"total_episodes":2.5,"total_frames":"7"})", 0, 0},
                        {"c", R"({})", 0, 0},
                        {"d", R"([1,2])", 0, 0},
                        {"e", R"({"total_episodes":18446744073709551615})", 18446744073709551615ull, 0}};
  for (const auto& c : cases) dataset(c.dir, c.info);
  auto list = RemoteReplayService::discover_datasets_in(cache_.path());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), std::size(cases));
  for (std::size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ((*list)[i].total_episodes, cases[i].episodes) << cases[i].dir;
    EXPECT_EQ((*list)[i].total_frames, cases[i].frames) << cases[i].dir;
  }
}

TEST_F(ReplayDatasets, EntriesWithoutAUsableInfoFileAreLeftOut) {
  dataset("good", "{}");
  dataset("too-large", std::string(1048577, ' '));
  // Two braces and 1048574 blanks make 1048576 bytes, so the limit is inclusive; blanks after the
  // object are valid JSON.
  dataset("limit", "{}" + std::string(1048574, ' '));  // exactly 1 MiB
  dataset("not-json", "{");
  fs::create_directories(datasets() / "no-info" / "meta");
  fs::create_directories(datasets() / "info-dir" / "meta" / "info.json");
  write_file(cache_.path() / "elsewhere" / "info.json", "{}");
  fs::create_directories(datasets() / "linked-info" / "meta");
  // The link's target is valid JSON, so it is the link itself that rules this entry out.
  fs::create_symlink(cache_.path() / "elsewhere" / "info.json", datasets() / "linked-info" / "meta" / "info.json");
  fs::create_directory_symlink(datasets() / "good", datasets() / "linked-dataset");
  write_file(datasets() / "plain-file", "{}");
  // A name made only of blanks is empty once trimmed, so even a good info file does not get it
  // listed.
  fs::create_directories(datasets() / "   " / "meta");
  write_file(datasets() / "   " / "meta" / "info.json", "{}");
  auto list = RemoteReplayService::discover_datasets_in(cache_.path());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(names(*list), (std::vector<std::string>{"good", "limit"}));
}

TEST_F(ReplayDatasets, SortedIgnoringCaseAndStableForEqualNames) {
  for (const char* n : {"Beta", "alpha", "Alpha", "\u00c9clair", "delta"}) dataset(n, "{}");
  auto list = RemoteReplayService::discover_datasets_in(cache_.path());
  ASSERT_TRUE(list) << list.error();
  auto got = names(*list);
  // alpha and Alpha keep the directory's order between them.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()),
            (std::vector<std::string>{"Beta", "delta", "\u00c9clair"}));
  std::vector<std::string> alphas(got.begin(), got.begin() + 2);
  // Which of the two comes first depends on directory iteration, so the pair is put in byte order,
  // capital first, before comparing.
  std::sort(alphas.begin(), alphas.end());
  EXPECT_EQ(alphas, (std::vector<std::string>{"Alpha", "alpha"}));
}

TEST_F(ReplayDatasets, UnreadableDirectoryFailsTheList) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  dataset("a", "{}");
  fs::permissions(datasets(), fs::perms::none);
  auto list = RemoteReplayService::discover_datasets_in(cache_.path());
  // Restored before the assertion, which leaves the test on failure; otherwise the temporary
  // directory could not be emptied.
  fs::permissions(datasets(), fs::perms::owner_all);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().starts_with("Failed to read local Halvex Studio datasets: Permission denied")) << list.error();
}

}  // namespace
}  // namespace studio
