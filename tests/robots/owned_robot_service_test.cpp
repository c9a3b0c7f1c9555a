/*
 * Exercises the robots a user owns, whose nickname is both a database value and the name of a
 * folder and of calibration files on disk. The tests add, list, find, rename and delete robots
 * through the service, then compare the stored row and the files under cache(). Much of the work
 * goes into renames, where row and files have to change together: refused, failing, interrupted
 * and concurrent ones must leave both in agreement. The fixture supplies one template, a direct
 * read of a row and a set of files whose contents name the nickname they were made for.
 */
#include "modules/robot/services/owned_robot_service.hpp"

#include "modules/control/services/configuration/calibration_files.hpp"
#include "modules/control/services/configuration/config_files.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "common/json.hpp"
#include "common/robot_key.hpp"
#include "robot_fixtures.hpp"
#include "services/robot_files/robot_files_service.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::DatabaseFixture;
using test_support::read_file;
using test_support::write_file;

struct OwnedRobots : DatabaseFixture {
  // This initializer runs right after the base class is constructed and before any SetUp, so the
  // database must be usable by then.
  std::string template_id = add_template("so101", "SO-101");

  // Reads the table directly, past the service and its soft-delete filter, so a test can compare
  // what a call returned with what was stored. The id must exist, because the result is
  // dereferenced either way.
  owned_robot::Model row(const std::string& id) {
    auto r = query_record<owned_robot::Model>(db, "SELECT * FROM owned_robot WHERE id = ?", id);
    EXPECT_TRUE(r && *r);
    return **r;
  }

  // A robot directory and calibration files of both kinds for `nickname`.
  void give_files(const std::string& nickname) {
    // The content names the nickname given here. After a rename, finding "alpha" inside beta's
    // file proves that the file was moved and not made anew.
    write_file(cache() / nickname / "remote_config.json", "{\"of\": \"" + nickname + "\"}");
    write_file(cache() / "calibration" / "robots" / "so101" / (nickname + ".json"), "robot " + nickname);
    write_file(cache() / "calibration" / "teleoperators" / "tandrell_leader" / (nickname + ".json"), "leader");
    write_file(cache() / "calibration" / "robots" / "so101" / (nickname + "_left.json"), "keeps its name");
  }
};

TEST_F(OwnedRobots, AddListAndFind) {
  // Two robots without a nickname may stand side by side; uniqueness applies once there is a name.
  auto a = OwnedRobotService::add_owned_robot(db, template_id, std::nullopt);
  auto b = OwnedRobotService::add_owned_robot(db, template_id, std::nullopt);
  auto c = OwnedRobotService::add_owned_robot(db, template_id, "alpha");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->nickname, std::nullopt);
  // All five dates are equal because a new robot takes them from a single clock reading.
  EXPECT_EQ(a->registration_date, a->confirmation_date);
  EXPECT_EQ(a->registration_date, a->last_active_date);
  EXPECT_EQ(a->created_at, a->registration_date);
  EXPECT_EQ(a->updated_at, a->registration_date);

  auto again = OwnedRobotService::add_owned_robot(db, template_id, "alpha");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname");
  // The template is checked by the foreign key, so this fails if the connection stops enforcing
  // foreign keys.
  auto orphan = OwnedRobotService::add_owned_robot(db, "no-such-template", "zeta");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");

  // Soft-deleted robots are left out; a soft-deleted template still shows.
  exec("UPDATE owned_robot SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = '" + b->id + "'");
  exec("UPDATE robot SET deleted_at = '2025-01-01T00:00:00+00:00'");
  auto all = OwnedRobotService::get_owned_robots(db);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].owned_robot.id, a->id);  // creation order
  EXPECT_EQ((*all)[1].owned_robot.id, c->id);
  ASSERT_TRUE((*all)[0].robot);
  EXPECT_EQ((*all)[0].robot->id, template_id);
  auto json = write_json((*all)[1]);
  EXPECT_EQ(json["nickname"], "alpha");
  EXPECT_EQ(json["robot"]["id"], template_id);
  // The robot's own fields and the nested "robot" share one object, so adding a field to the
  // record or to the wrapper changes this count.
  EXPECT_EQ(json.size(), 10u);

  EXPECT_EQ(OwnedRobotService::get_owned_robot_by_id(db, b->id).value(), std::nullopt);
  EXPECT_EQ(OwnedRobotService::get_owned_robot_by_id(db, c->id).value()->owned_robot.id, c->id);
  // Finding by nickname compares the exact text, without trimming or folding case, although adding
  // a robot does trim.
  EXPECT_EQ(OwnedRobotService::get_owned_robot_by_nickname(db, " alpha").value(), std::nullopt);
  EXPECT_EQ(OwnedRobotService::get_owned_robot_by_nickname(db, "Alpha").value(), std::nullopt);
  EXPECT_EQ(OwnedRobotService::get_owned_robot_by_nickname(db, "alpha").value()->owned_robot.id, c->id);
}

TEST_F(OwnedRobots, NicknamesThatCannotNameADirectoryAreRefusedOnAdd) {
  // Trimming comes before the checks, so " . " is refused as a path segment and " \t" as empty.
  // The null byte case passes its length of 3, since a string built from the plain literal would
  // end after "a".
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "Invalid nickname: path separators and null bytes are not allowed"},
      {"a\\b", "Invalid nickname: path separators and null bytes are not allowed"},
      {std::string("a\0b", 3), "Invalid nickname: path separators and null bytes are not allowed"},
      {"..", "Invalid nickname: relative path segment is not allowed"},
      {" . ", "Invalid nickname: relative path segment is not allowed"},
      {"", "nickname cannot be empty"},
      {" \t", "nickname cannot be empty"},
  };
  for (const auto& [nickname, error] : cases) {
    auto added = OwnedRobotService::add_owned_robot(db, template_id, nickname);
    ASSERT_FALSE(added) << nickname;
    EXPECT_EQ(added.error(), error) << nickname;
  }
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM owned_robot"), 0);
}

TEST_F(OwnedRobots, RenameMovesTheFilesAndRenewsOnlyUpdatedAt) {
  auto id = add_owned(template_id, "alpha");
  give_files("alpha");
  // Taken before the rename, as the baseline for the dates that must stay and for the one that
  // must grow.
  auto before = row(id);

  // Trimming covers Unicode white space too: the trailing ideographic space goes along with the
  // plain ones.
  auto renamed = OwnedRobotService::update_owned_robot_nickname(db, id, "  beta \u3000");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->nickname, "beta");
  EXPECT_GT(renamed->updated_at, before.updated_at);
  EXPECT_EQ(renamed->registration_date, before.registration_date);
  EXPECT_EQ(renamed->confirmation_date, before.confirmation_date);
  EXPECT_EQ(renamed->last_active_date, before.last_active_date);
  // The returned record must equal the stored row, so callers need not read it again.
  EXPECT_EQ(write_json(*renamed), write_json(row(id)));

  EXPECT_FALSE(fs::exists(cache() / "alpha"));
  EXPECT_EQ(read_file(cache() / "beta" / "remote_config.json"), "{\"of\": \"alpha\"}");
  EXPECT_EQ(read_file(cache() / "calibration" / "robots" / "so101" / "beta.json"), "robot alpha");
  EXPECT_TRUE(fs::exists(cache() / "calibration" / "teleoperators" / "tandrell_leader" / "beta.json"));
  EXPECT_FALSE(fs::exists(cache() / "calibration" / "robots" / "so101" / "alpha.json"));
  // Calibration files move on an exact match of "<nickname>.json"; a file that merely begins with
  // the nickname stays where it is.
  EXPECT_TRUE(fs::exists(cache() / "calibration" / "robots" / "so101" / "alpha_left.json"));
}

// The folder moves, then the calibration files cannot (their folder turns out to be a file
// once the robot's folder has moved): the folder comes back and the row stays.
TEST_F(OwnedRobots, ACalibrationStepFailingAfterTheFolderMovedPutsTheFolderBack) {
  auto id = add_owned(template_id, "alpha");
  write_file(cache() / "alpha" / "remote_config.json", "{\"of\": \"alpha\"}");
  // This empty file travels with the folder and becomes beta/not-a-folder, the target of the link
  // made below.
  write_file(cache() / "alpha" / "not-a-folder", "");
  write_file(cache() / "calibration" / "robots" / "so101" / "alpha.json", "robot alpha");
  // The link dangles at first, as beta does not exist yet. Once alpha has become beta it leads to
  // a plain file, so using teleoperators as a folder fails in the middle of the rename. The
  // calibration folder has to exist before the link can be placed in it, hence the write above.
  fs::create_directory_symlink(cache() / "beta" / "not-a-folder", cache() / "calibration" / "teleoperators");
  auto before = row(id);

  auto renamed = OwnedRobotService::update_owned_robot_nickname(db, id, "beta");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "Not a directory (os error 20)");
  EXPECT_EQ(write_json(row(id)), write_json(before));
  EXPECT_EQ(read_file(cache() / "alpha" / "remote_config.json"), "{\"of\": \"alpha\"}");
  // Checking alpha alone would miss a copy left behind; the folder must be gone from the new name
  // as well.
  EXPECT_FALSE(fs::exists(cache() / "beta"));
  EXPECT_EQ(read_file(cache() / "calibration" / "robots" / "so101" / "alpha.json"), "robot alpha");
}

TEST_F(OwnedRobots, RenamesThatTouchNoFile) {
  struct Case {
    std::optional<std::string> stored;
    std::string requested;
    std::string expected;
  };
  const Case cases[] = {
      {"alpha", " alpha ", "alpha"},   // same after trimming
      {std::nullopt, "gamma", "gamma"},  // had no nickname
      {"", "delta", "delta"},            // empty counts as none
  };
  for (const auto& c : cases) {
    // Rows are cleared so that the rounds do not collide, while the files of the last round stay
    // and are simply written again.
    exec("DELETE FROM owned_robot");
    auto id = add_owned(template_id, c.stored);
    // The files belong to the name "alpha" in all three cases. A robot whose nickname is null or
    // empty has no claim to them, so giving it a name must not move them.
    give_files("alpha");
    auto before = row(id);
    auto renamed = OwnedRobotService::update_owned_robot_nickname(db, id, c.requested);
    ASSERT_TRUE(renamed) << c.requested << ": " << renamed.error();
    EXPECT_EQ(renamed->nickname, c.expected);
    // Even a rename to the same name renews updated_at.
    EXPECT_GT(renamed->updated_at, before.updated_at);
    EXPECT_TRUE(fs::exists(cache() / "alpha" / "remote_config.json")) << c.requested;
    EXPECT_TRUE(fs::exists(cache() / "calibration" / "robots" / "so101" / "alpha.json")) << c.requested;
    // A rename without files to move must not make an empty folder under the new name; the "alpha"
    // case is exempt because its folder is there already.
    EXPECT_FALSE(fs::exists(cache() / c.expected) && c.expected != "alpha") << c.requested;
  }
}

TEST_F(OwnedRobots, FailedRenamesLeaveRowAndFilesAsTheyWere) {
  // With the 5 bytes of ".json" this comes to 256, one over the 255 that common file systems allow
  // for a name; 250 is the longest that fits.
  const std::string long_name(251, 'n');  // fits a folder name, not with ".json" after it
  struct Case {
    const char* what;
    std::string id;  // empty: the robot's own id
    std::string requested;
    std::function<void(OwnedRobots&)> setup;
    std::string error;
  };
  // Where two things are wrong, the first row fixes which error is reported: the id is judged
  // before the nickname. In the later rows the nickname itself is well formed, and the refusal
  // comes from what already exists or from its length.
  const Case cases[] = {
      {"unknown id wins over a blank nickname", "nope", "  ", {}, "Owned robot not found for id nope"},
      {"blank", "", " \t ", {}, "Nickname cannot be empty"},
      {"slash", "", "be/ta", {}, "Invalid nickname: path separators and null bytes are not allowed"},
      {"dot dot", "", "..", {}, "Invalid nickname: relative path segment is not allowed"},
      {"destination directory exists", "", "beta",
       [](OwnedRobots& f) { write_file(f.cache() / "beta" / "config.json", "other robot's"); },
       "Cannot rename robot cache from 'alpha' to 'beta': destination already exists"},
      // Another robot holds the nickname but has no files yet: ours must not move there.
      {"nickname taken", "", "taken", [](OwnedRobots& f) { f.add_owned(f.template_id, "taken"); },
       "error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname"},
      {"too long for the calibration files", "", long_name, {},
       "Invalid nickname: names longer than 250 bytes are not allowed"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM owned_robot");
    // Both rows and files are reset, because a setup may leave a beta folder or a robot named
    // "taken" that would spoil the next case.
    fs::remove_all(cache());
    auto id = add_owned(template_id, "alpha");
    give_files("alpha");
    // Cases without a setup hold an empty std::function, and calling that would throw.
    if (c.setup) c.setup(*this);
    auto before = row(id);
    auto renamed = OwnedRobotService::update_owned_robot_nickname(db, c.id.empty() ? id : c.id, c.requested);
    ASSERT_FALSE(renamed) << c.what;
    EXPECT_EQ(renamed.error(), c.error) << c.what;
    // The whole row is compared, updated_at included, so a refused rename may not even touch the
    // date.
    EXPECT_EQ(write_json(row(id)), write_json(before)) << c.what;
    EXPECT_EQ(read_file(cache() / "alpha" / "remote_config.json"), "{\"of\": \"alpha\"}") << c.what;
    EXPECT_EQ(read_file(cache() / "calibration" / "robots" / "so101" / "alpha.json"), "robot alpha") << c.what;
    EXPECT_TRUE(fs::exists(cache() / "calibration" / "teleoperators" / "tandrell_leader" / "alpha.json")) << c.what;
  }
}

TEST_F(OwnedRobots, NicknamesAreStoredTrimmedAndNeverNameASharedFolder) {
  auto added = OwnedRobotService::add_owned_robot(db, template_id, "  alpha\t");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->nickname, "alpha");
  EXPECT_EQ(row(added->id).nickname, "alpha");

  const std::string taken = "error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname";
  // The pattern is a runtime string, not a constant the compiler can check, which is why its uses
  // below wrap it in fmt::runtime.
  const std::string shared = "Invalid nickname: '{}' is a folder shared by all robots";
  const std::string too_long = "Invalid nickname: names longer than 250 bytes are not allowed";
  // The limit counts bytes of UTF-8, not letters; a check on letters would let these 126 through.
  std::string two_byte_letters;  // 126 letters, 252 bytes
  for (int i = 0; i < 126; ++i) two_byte_letters += "\u00e9";
  // Names are trimmed before they are judged, and the message shows the trimmed form: " ai_models"
  // and "pairing\n" are caught as the shared folders they would become.
  const std::pair<std::string, std::string> refused[] = {
      {"alpha ", taken},
      {std::string(100000, 'n'), too_long},
      {std::string(251, 'n'), too_long},
      {two_byte_letters, too_long},
      {"calibration", fmt::format(fmt::runtime(shared), "calibration")},
      {" ai_models", fmt::format(fmt::runtime(shared), "ai_models")},
      {"halvex-studio", fmt::format(fmt::runtime(shared), "halvex-studio")},
      {"settings", fmt::format(fmt::runtime(shared), "settings")},
      {"pairing\n", fmt::format(fmt::runtime(shared), "pairing")},
  };
  // This robot has files, so each refused rename below can also show that nothing was moved.
  auto beta = add_owned(template_id, "beta");
  give_files("beta");
  for (const auto& [nickname, error] : refused) {
    auto again = OwnedRobotService::add_owned_robot(db, template_id, nickname);
    ASSERT_FALSE(again) << nickname;
    EXPECT_EQ(again.error(), error) << nickname;
    auto renamed = OwnedRobotService::update_owned_robot_nickname(db, beta, nickname);
    ASSERT_FALSE(renamed) << nickname;
    EXPECT_EQ(renamed.error(), error) << nickname;
    EXPECT_EQ(row(beta).nickname, "beta");
    EXPECT_TRUE(fs::exists(cache() / "beta" / "remote_config.json")) << nickname;
  }

  // A row stored before nicknames were trimmed still holds its trimmed name.
  exec("UPDATE owned_robot SET nickname = 'alpha ' WHERE id = '" + added->id + "'");
  // As raw text "alpha " and "alpha" differ, so a plain unique column would accept this robot. The
  // comparison has to be made on trimmed names, and it answers with the same error text as the
  // constraint.
  auto twin = OwnedRobotService::add_owned_robot(db, template_id, "alpha");
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error(), taken);
  EXPECT_FALSE(OwnedRobotService::update_owned_robot_nickname(db, beta, "alpha"));
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM owned_robot"), 2);
}

// Nicknames are told apart as the operations tell robots apart: "@arm" beside "arm" would be one
// robot whose starts stop each other's runs, and a nickname that shows nothing names none.
TEST_F(OwnedRobots, NicknamesAreKeyedAsTheOperationsKeyThem) {
  auto arm = add_owned(template_id, "arm");
  auto beta = add_owned(template_id, "beta");
  const std::string taken = "error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname";
  struct Case {
    std::string nickname;
    std::string added_error;    // add_owned_robot
    std::string renamed_error;  // update_owned_robot_nickname
  };
  // Leading "@" signs and spaces are dropped before comparing, also when repeated or mixed, so "@
  // @arm" comes down to "arm". Characters that show nothing, such as the zero width space or the
  // soft hyphen, leave an empty name. The two error columns differ in their first letter between
  // adding and renaming, and callers see that difference.
  const Case refused[] = {
      {"@arm", taken, taken},
      {"@ @arm", taken, taken},
      {"@\u00a0arm ", taken, taken},
      {"\u200b", "nickname cannot be empty", "Nickname cannot be empty"},
      {"\u200b\u2060\ufeff", "nickname cannot be empty", "Nickname cannot be empty"},
      {" \u00ad\u200d ", "nickname cannot be empty", "Nickname cannot be empty"},
      {"@\u200b", "nickname cannot be empty", "Nickname cannot be empty"},
      {"@", "nickname cannot be empty", "Nickname cannot be empty"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE("\"" + c.nickname + "\"");
    auto added = OwnedRobotService::add_owned_robot(db, template_id, c.nickname);
    ASSERT_FALSE(added) << "added beside \"arm\"";
    EXPECT_EQ(added.error(), c.added_error);
    auto renamed = OwnedRobotService::update_owned_robot_nickname(db, beta, c.nickname);
    ASSERT_FALSE(renamed) << "renamed beside \"arm\"";
    EXPECT_EQ(renamed.error(), c.renamed_error);
    EXPECT_EQ(row(beta).nickname, "beta");
  }
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM owned_robot"), 2);
  // Its own key stays its own: a robot renamed to another spelling of its nickname is not refused.
  auto respelled = OwnedRobotService::update_owned_robot_nickname(db, arm, "@arm");
  ASSERT_TRUE(respelled) << respelled.error();
  // The nickname is stored as typed, with its "@"; the reduced form serves for comparison and does
  // not replace it.
  ASSERT_EQ(row(arm).nickname, "@arm");
  // And the other way: beside a stored "@arm", the plain spelling is that same robot.
  for (const std::string nickname : {"arm", " arm", "@@arm"}) {
    SCOPED_TRACE("\"" + nickname + "\" beside \"@arm\"");
    auto added = OwnedRobotService::add_owned_robot(db, template_id, nickname);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), taken);
    auto renamed = OwnedRobotService::update_owned_robot_nickname(db, beta, nickname);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), taken);
    EXPECT_EQ(row(beta).nickname, "beta");
  }
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM owned_robot"), 2);
}

// The add form answers from the same table (frontend/tests/robots.test.tsx): which nicknames a
// person takes for one robot ("Arm" beside "arm") and which show no robot's name (a lone
// combining mark, the blank braille pattern) are refused by the core as by the form.
TEST_F(OwnedRobots, NicknamesOneRobotOrNoneAsTheAddFormTellsThem) {
  const char* source_dir = std::getenv("STUDIO_SOURCE_DIR");
  // Without the source folder the shared table cannot be found, so the test is skipped instead of
  // failing.
  if (!source_dir) GTEST_SKIP() << "STUDIO_SOURCE_DIR is not set (run the suite through ctest)";
  auto table = parse_json(read_file(fs::path(source_dir) / "tests" / "robots" / "nickname_cases.json"));
  ASSERT_TRUE(table) << table.error();
  const std::string taken = "error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname";
  for (const auto& row : table->at("one_robot")) {
    const std::string a = row.at("a"), b = row.at("b");
    const bool one = row.at("one");
    SCOPED_TRACE("\"" + a + "\" beside \"" + b + "\"");
    // The key function is checked first by itself and then through the service, so a failure shows
    // whether the key or its use is at fault.
    EXPECT_EQ(nickname_identity(a) == nickname_identity(b), one)
        << "as \"" << nickname_identity(a) << "\" and \"" << nickname_identity(b) << "\"";
    auto first = OwnedRobotService::add_owned_robot(db, template_id, a);
    // The first nickname of a pair is added to an empty table and must be accepted, so the table
    // can hold only valid names under "a".
    ASSERT_TRUE(first) << first.error();
    auto second = OwnedRobotService::add_owned_robot(db, template_id, b);
    if (one) {
      ASSERT_FALSE(second) << "added as another robot";
      EXPECT_EQ(second.error(), taken);
    } else {
      EXPECT_TRUE(second) << second.error();
    }
    // Emptied after each pair, or a name from an earlier row could cause the refusal expected of
    // this one.
    exec("DELETE FROM owned_robot");
  }
  for (const auto& row : table->at("no_robot")) {
    const std::string nickname = row.at("nickname");
    const bool none = row.at("none");
    SCOPED_TRACE("\"" + nickname + "\"");
    // Here too the helper and the service must agree: a name is refused as empty exactly when
    // names_no_robot says so.
    EXPECT_EQ(names_no_robot(nickname), none);
    auto added = OwnedRobotService::add_owned_robot(db, template_id, nickname);
    if (none) {
      ASSERT_FALSE(added) << "added a nickname that shows no robot's name";
      EXPECT_EQ(added.error(), "nickname cannot be empty");
    } else {
      EXPECT_TRUE(added) << added.error();
    }
    exec("DELETE FROM owned_robot");
  }
}

// The longest nickname still names every file of the robot: its folder and "<nickname>.json".
TEST_F(OwnedRobots, ANicknameOfTheLongestLengthKeepsItsFilesThroughARename) {
  const std::string longest(250, 'a'), other(250, 'b');
  // The raw text is 253 bytes and still passes, because the length is measured after trimming; 250
  // bytes plus ".json" make exactly 255.
  auto added = OwnedRobotService::add_owned_robot(db, template_id, "  " + longest + " ");
  ASSERT_TRUE(added) << added.error();
  const std::string id = added->id;
  EXPECT_EQ(row(id).nickname, longest);
  write_file(cache() / longest / "remote_config.json", "{\"of\": \"" + longest + "\"}");
  write_file(cache() / "calibration" / "robots" / "so101" / (longest + ".json"), "robot " + longest);
  auto renamed = OwnedRobotService::update_owned_robot_nickname(db, id, other);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(read_file(cache() / other / "remote_config.json"), "{\"of\": \"" + longest + "\"}");
  EXPECT_EQ(read_file(cache() / "calibration" / "robots" / "so101" / (other + ".json")), "robot " + longest);
}

TEST_F(OwnedRobots, ARobotStoredUnderASharedFolderNameLeavesThatFolderOnRename) {
  auto id = add_owned(template_id, "gamma");
  give_files("gamma");
  // Set by SQL because the service refuses this name; the row stands for one that got it by
  // another way.
  exec("UPDATE owned_robot SET nickname = 'calibration' WHERE id = '" + id + "'");
  auto renamed = OwnedRobotService::update_owned_robot_nickname(db, id, "delta");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(row(id).nickname, "delta");
  // Moving "the robot's folder" here would carry off the calibration files of all robots. The row
  // takes its new name, gamma's file stays in place, and no delta folder appears.
  EXPECT_EQ(read_file(cache() / "calibration" / "robots" / "so101" / "gamma.json"), "robot gamma");
  EXPECT_FALSE(fs::exists(cache() / "delta"));
}

TEST_F(OwnedRobots, ARenameCutShortIsSettledAtTheNextStart) {
  const fs::path dir_from = cache() / "alpha", dir_to = cache() / "beta";
  const fs::path cal_from = cache() / "calibration" / "robots" / "so101" / "alpha.json";
  const fs::path cal_to = cache() / "calibration" / "robots" / "so101" / "beta.json";
  struct Case {
    const char* what;
    // This decides the direction: a row still named "alpha" calls for the move to be undone, one
    // named "beta" for it to be finished.
    bool committed;  // the row already carries the new nickname
  };
  for (const Case c : {Case{"row kept the old name: undone", false}, Case{"row took the new name: done", true}}) {
    exec("DELETE FROM owned_robot");
    fs::remove_all(cache());
    auto id = add_owned(template_id, c.committed ? "beta" : "alpha");
    give_files("alpha");
    // The state a kill -9 leaves after the first move: the directory moved, the file not.
    auto planned = RobotFilesService::plan_rename("alpha", "beta");
    ASSERT_TRUE(planned);
    // The folder and at least one calibration file; with a single step, stopping after the first
    // would not leave the rename half done.
    ASSERT_GE(planned->size(), 2u);
    // The record carries the robot's id beside both names and the planned moves, so the next start
    // can find the row and knows which files to settle.
    ASSERT_TRUE(RobotFilesService::record_pending_rename({id, "alpha", "beta", *planned}));
    fs::rename(dir_from, dir_to);

    // The next start, on a fresh connection to the same database.
    auto restarted = open(data.path());
    // The row is the judge. In the first case the folder goes back to alpha; in the second the
    // calibration files follow it to beta.
    OwnedRobotService::settle_interrupted_renames(*restarted->connection());

    const fs::path& dir = c.committed ? dir_to : dir_from;
    const fs::path& cal = c.committed ? cal_to : cal_from;
    EXPECT_EQ(read_file(dir / "remote_config.json"), "{\"of\": \"alpha\"}") << c.what;
    EXPECT_EQ(read_file(cal), "robot alpha") << c.what;
    EXPECT_FALSE(fs::exists(c.committed ? dir_from : dir_to)) << c.what;
    EXPECT_FALSE(fs::exists(c.committed ? cal_from : cal_to)) << c.what;
    // A settled rename must drop its record, or a later start would act on it again.
    EXPECT_TRUE(fs::is_empty(*RobotFilesService::pending_renames_dir())) << c.what;
    // An undone rename leaves nothing in the way of a second try, and a rename that runs through
    // also leaves no record.
    if (!c.committed) {
      auto retried = OwnedRobotService::update_owned_robot_nickname(db, id, "beta");
      ASSERT_TRUE(retried) << retried.error();
      EXPECT_EQ(read_file(cal_to), "robot alpha");
      EXPECT_TRUE(fs::is_empty(*RobotFilesService::pending_renames_dir()));
    }
  }
}

// The page still showing the old nickname reads its files once more as the rename ends.
TEST_F(OwnedRobots, ReadsForANicknameARenameLeftMakeNoFiles) {
  auto id = add_owned(template_id, "alpha");
  give_files("alpha");
  ASSERT_TRUE(OwnedRobotService::update_owned_robot_nickname(db, id, "beta"));

  auto remote = ConfigurationService::read_remote_config("alpha");
  ASSERT_TRUE(remote) << remote.error();
  // Default values show that the read neither followed the files to beta nor failed for want of a
  // file.
  EXPECT_EQ(write_json(*remote), write_json(ConfigurationService::create_default_remote_config()));
  auto config = ConfigurationService::read_config(" alpha");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(write_json(*config), write_json(ConfigurationService::create_default_config()));
  auto calibration = CalibrationService::read_calibration("so101", "alpha");
  ASSERT_TRUE(calibration) << calibration.error();
  EXPECT_TRUE(calibration->first.empty());

  // Reading may normally create missing files, as the end of this test shows. Here that would
  // bring back a folder for a name no robot holds, and it would block a later rename to "alpha".
  EXPECT_FALSE(fs::exists(cache() / "alpha"));
  EXPECT_FALSE(fs::exists(cache() / "calibration" / "robots" / "so101" / "alpha.json"));
  EXPECT_EQ(read_file(cache() / "beta" / "remote_config.json"), "{\"of\": \"alpha\"}");

  // A robot given the name again has its files made as any robot does.
  ASSERT_TRUE(OwnedRobotService::add_owned_robot(db, template_id, "alpha"));
  // These reads are made for their side effect: now that a robot bears the name, the missing files
  // are written.
  ASSERT_TRUE(ConfigurationService::read_remote_config("alpha"));
  ASSERT_TRUE(CalibrationService::read_calibration("so101", "alpha"));
  EXPECT_TRUE(fs::exists(cache() / "alpha" / "remote_config.json"));
  EXPECT_TRUE(fs::exists(cache() / "calibration" / "robots" / "so101" / "alpha.json"));
}

// Reads of the robot's current name keep running while it is renamed away, back and forth.
TEST_F(OwnedRobots, RenamesWhileTheRobotIsReadKeepItsFilesInOnePlace) {
  auto id = add_owned(template_id, "alpha");
  RemoteConfig mine = ConfigurationService::create_default_remote_config();
  // A value that differs from the default, so the last check can tell the moved file from one the
  // reader caused to be made.
  mine.remote_ip = "10.0.0.5";
  ASSERT_TRUE(ConfigurationService::write_remote_config("alpha", mine));

  const std::string names[] = {"alpha", "beta"};
  std::atomic<int> read{0};  // the name being read; -1 ends the reader
  // The results are ignored, since a read that falls into a rename may find either state; what
  // counts is that it leaves no stray folder behind.
  std::thread reader([&] {
    // The index is loaded once per pass and kept in "which", so the value tested is the value
    // used, even if the main thread changes it meanwhile.
    for (int which; (which = read.load()) >= 0;) (void)ConfigurationService::read_remote_config(names[which]);
  });
  // Failures are kept for later: an ASSERT inside the loop would leave the function with the
  // thread still running, and destroying a joinable std::thread ends the program.
  std::string failure;
  int current = 0;
  for (int round = 0; round < 40 && failure.empty(); ++round) {
    // Points the reader at the name about to be left, where a read that creates files would do the
    // most harm.
    read = current;
    auto renamed = OwnedRobotService::update_owned_robot_nickname(db, id, names[1 - current]);
    if (!renamed) failure = fmt::format("round {}: {}", round, renamed.error());
    current = 1 - current;
  }
  // Must come before the join, which would otherwise wait for a reader that has no reason to stop.
  read = -1;
  reader.join();
  ASSERT_EQ(failure, "");
  // After all 40 rounds, an even number, the robot is "alpha" again, so this looks for a leftover
  // beta folder.
  EXPECT_FALSE(fs::exists(cache() / names[1 - current]));
  auto kept = ConfigurationService::read_remote_config(names[current]);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->remote_ip, "10.0.0.5");
}

TEST_F(OwnedRobots, DeleteRemovesTheRowOnlyAndKeepsItsCommandLogs) {
  auto id = add_owned(template_id, "alpha");
  give_files("alpha");
  // Opened by nickname alone; the service finds the robot and links the log to it, which the check
  // below needs before the deletion means anything.
  auto log = CommandLogService::add_robot_command_log(std::nullopt, "alpha", db, "run");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->owned_robot_id, id);

  // Deleting an unknown id counts as success and leaves the existing robot alone.
  EXPECT_TRUE(OwnedRobotService::delete_owned_robot(db, "no-such-id"));
  ASSERT_TRUE(OwnedRobotService::delete_owned_robot(db, id));
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM owned_robot"), 0);
  auto kept = CommandLogService::get_command_log(db, log->id);
  ASSERT_TRUE(kept && *kept);
  // The log outlives its robot and loses just the link to it.
  EXPECT_EQ((*kept)->owned_robot_id, std::nullopt);
  // Files are not part of a deletion, so a robot added later under the same nickname would meet
  // them again.
  EXPECT_TRUE(fs::exists(cache() / "alpha" / "remote_config.json"));
}

}  // namespace
}  // namespace studio
