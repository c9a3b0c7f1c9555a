// The walk of the model cache and the table following it.
#include <fmt/format.h>

#include "ai_models/ai_model_fixture.hpp"
#include "support/bounded_wait.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::AiModelFixture;
using test_support::write_file;

// Builds folders below the cache root, runs the sync and compares its counts and the ai_model rows
// with what is on disk. A folder becomes a model through a config.json, made with touch, or a
// numbered checkpoint folder, made with mkdir. Most checks on the table come in pairs: one run
// that takes up a change and a second that must find nothing left to do. The walk, the checkpoint
// numbers and the relative paths are also tested by direct calls, without the table.
class ModelCacheSync : public AiModelFixture {
 protected:
  void mkdir(const std::string& relative) { fs::create_directories(cache_root() / relative); }
  void touch(const std::string& relative) { write_file(cache_root() / relative, "{}"); }
  std::string path(const std::string& relative) { return (cache_root() / relative).string(); }

  AiModelSyncResult sync() {
    auto result = AiModelService::sync_ai_models_from_cache(*app_.states().obtain<AiModelSyncLock>(), *db_);
    EXPECT_TRUE(result) << result.error();
    // A failed sync has been reported one line up; the zero counts only let the caller's
    // comparison go on without opening an empty result.
    return result ? *result : AiModelSyncResult{};
  }
  Json row_at(const std::string& relative) {
    // Rows marked as deleted are selected too, with "gone" telling them apart. Exactly one row is
    // expected for a path, so a model that comes back must revive its old row and not add a
    // second.
    auto rows = db_->query_rows(
        "SELECT name, model_path_relative, latest_checkpoint, deleted_at IS NOT NULL AS gone FROM ai_model "
        "WHERE model_path = ?",
        [](const Statement& s) -> std::expected<Json, std::string> {
          auto rel = s.get<std::optional<std::string>>("model_path_relative");
          auto cp = s.get<std::optional<std::int64_t>>("latest_checkpoint");
          // The first star opens the result of the read, the second the optional in it, so an SQL
          // NULL becomes a JSON null.
          return Json{{"name", s.column_text(0)},
                      {"relative", *rel ? Json(**rel) : Json(nullptr)},
                      {"checkpoint", *cp ? Json(**cp) : Json(nullptr)},
                      {"gone", s.column_int64(3) != 0}};
        },
        path(relative));
    EXPECT_TRUE(rows && rows->size() == 1) << relative;
    return rows && rows->size() == 1 ? (*rows)[0] : Json();
  }
};

TEST_F(ModelCacheSync, CheckpointNumbersCountOnlyWholeIntegerDirectories) {
  struct Case {
    std::vector<std::string> dirs, files;
    std::optional<std::int64_t> latest;
  };
  // Leading zeros and a sign are part of a number, so "010000" is 10000 and "+7" beats "5". The
  // twenty nines don't fit into 64 bits and are skipped, not cut or wrapped. "123" is a file and
  // doesn't count.
  const Case cases[] = {
      {{"000500", "010000", "last"}, {}, 10000},
      {{"-3"}, {}, -3},
      {{"+7", "5"}, {}, 7},
      {{"10k", "step_100", "-", "+", "1 2", "99999999999999999999"}, {"123"}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dir = root_.path() / fmt::format("case{}", n++);
    fs::create_directories(dir / "checkpoints");
    for (const auto& d : c.dirs) fs::create_directories(dir / "checkpoints" / d);
    for (const auto& f : c.files) write_file(dir / "checkpoints" / f, "");
    EXPECT_EQ(get_latest_checkpoint(dir), c.latest) << dir;
  }
  EXPECT_EQ(get_latest_checkpoint(root_.path() / "absent"), std::nullopt);
}

TEST_F(ModelCacheSync, TheWalkFindsModelsAtAnyDepthButNotBelowModelsOrHiddenFolders) {
  mkdir("org/policy/checkpoints/000100");
  touch("org/policy/config.json");
  touch("org/policy/inner/config.json");           // below a model: not a model of its own
  touch("a/b/c/deep/config.json");                 // three levels of plain folders
  touch(".hidden/secret/config.json");             // below a hidden folder
  touch("org/pretrained/pretrained_model/config.json");
  mkdir("org/dir_named_config/config.json");       // a directory of that name is no marker
  // A checkpoints folder without a numbered entry makes no model, so "empty" is missing from the
  // expected list.
  mkdir("empty/checkpoints/last");
  // A link back up: the walk must end, and visit what it links to once.
  fs::create_directory_symlink(cache_root() / "a", cache_root() / "a" / "b" / "loop");
  // Followed blindly, this link would offer each model again under a longer path below
  // org/root_link.
  fs::create_directory_symlink(cache_root(), cache_root() / "org" / "root_link");

  std::vector<ModelDirEntry> expected = {
      {"deep", path("a/b/c/deep")},
      {"policy", path("org/policy")},
      {"pretrained", path("org/pretrained")},
  };
  // The order is compared as well. Directory iteration promises none, so the list has to be put in
  // order by the walk.
  EXPECT_EQ(list_model_dirs(cache_root()), expected);
  EXPECT_TRUE(list_model_dirs(root_.path() / "nowhere").empty());
}

TEST_F(ModelCacheSync, RelativePathsFallBackToTheDirectoryName) {
  EXPECT_EQ(get_model_relative_path("/c/ai_models", "/c/ai_models/org/m"), "org/m");
  EXPECT_EQ(get_model_relative_path("/c/ai_models", "/elsewhere/m"), "m");
  // A plain text comparison would take "/c/ai_models" for a parent of "/c/ai_models_other"; the
  // match has to end at a path separator.
  EXPECT_EQ(get_model_relative_path("/c/ai_models", "/c/ai_models_other/m"), "m");
  EXPECT_EQ(get_model_relative_path("/c/ai_models", "/c/ai_models"), "ai_models");
}

TEST_F(ModelCacheSync, CountsFollowTheCacheAndASecondRunWritesNothing) {
  mkdir("org/a/checkpoints/000200");
  touch("org/b/config.json");
  mkdir("org/c/checkpoints/5");
  touch("org/c/config.json");
  EXPECT_EQ(sync(), (AiModelSyncResult{3, 0, 0, 0}));
  EXPECT_EQ(row_at("org/a"), (Json{{"name", "a"}, {"relative", "org/a"}, {"checkpoint", 200}, {"gone", false}}));
  EXPECT_EQ(sync(), (AiModelSyncResult{0, 0, 0, 0}));

  // A new checkpoint; a model that keeps its config but loses its checkpoints; a model that
  // had only checkpoints and lost them; a row deleted by hand whose folder is still there; a
  // row renamed by hand; a row added by hand for a path the walk never produces.
  mkdir("org/a/checkpoints/000300");
  fs::remove_all(cache_root() / "org" / "c" / "checkpoints");
  // The slash at the end makes this path a different text from the one the walk gives for org/b,
  // so the folder has two rows for now.
  ASSERT_TRUE(invoke("add_ai_model", fmt::format(R"({{"model":{{"id":"hand","name":"h","model_path":"{}/"}}}})",
                                                 path("org/b"))));
  ASSERT_TRUE(db_->execute("UPDATE ai_model SET name = 'renamed' WHERE model_path = ?", path("org/b")));
  auto c_id = db_->query_value<std::string>("SELECT id FROM ai_model WHERE model_path = ?", path("org/c"));
  ASSERT_TRUE(invoke("delete_ai_model", fmt::format(R"({{"id":"{}"}})", *c_id)));
  // The 3 are org/a with its new checkpoint, org/b with its name restored and org/c, back without
  // a checkpoint. The 1 after it is org/c's return from deletion, the last 1 the row added by
  // hand, which no folder matches.
  EXPECT_EQ(sync(), (AiModelSyncResult{0, 3, 1, 1}));
  EXPECT_EQ(row_at("org/a")["checkpoint"], 300);
  EXPECT_EQ(row_at("org/b")["name"], "b");
  EXPECT_EQ(row_at("org/c"), (Json{{"name", "c"}, {"relative", "org/c"}, {"checkpoint", nullptr}, {"gone", false}}));
  EXPECT_EQ(*db_->query_value<std::int64_t>("SELECT deleted_at IS NOT NULL FROM ai_model WHERE id = 'hand'"), 1);
  EXPECT_EQ(sync(), (AiModelSyncResult{0, 0, 0, 0}));

  fs::remove_all(cache_root() / "org" / "a" / "checkpoints");
  // org/a had no config.json, so without checkpoints its folder is still there but no longer a
  // model.
  EXPECT_EQ(sync(), (AiModelSyncResult{0, 0, 0, 1}));
  EXPECT_TRUE(row_at("org/a")["gone"]);

  fs::remove_all(cache_root());
  // Only org/b and org/c are left to mark; org/a and the row added by hand are gone already and
  // aren't counted twice.
  EXPECT_EQ(sync(), (AiModelSyncResult{0, 0, 0, 2}));
}

TEST_F(ModelCacheSync, OverlappingRunsInsertANewDirectoryOnce) {
  for (int i = 0; i < 30; ++i) touch(fmt::format("org/m{}/config.json", i));
  std::vector<std::future<CommandResult>> runs;
  // std::launch::async gives each run a thread of its own; with the default policy a run might
  // wait until its result is asked for, and the runs would not overlap.
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return invoke("sync_ai_models_from_cache"); }));
  std::uint64_t added = 0;
  for (auto& r : runs) {
    auto reply = test_support::get_within(r, test_support::kWaitBound, "an overlapping cache sync's reply");
    ASSERT_TRUE(reply);
    auto result = *reply;
    ASSERT_TRUE(result) << result.error();
    added += (*result)["added"].get<std::uint64_t>();
  }
  // Which run adds which folder is left open, so only the sum is fixed. A folder inserted by two
  // runs would raise it above 30.
  EXPECT_EQ(added, 30u);
  EXPECT_EQ(*db_->query_value<std::int64_t>("SELECT COUNT(*) FROM ai_model"), 30);
}

}  // namespace
}  // namespace studio
