#include "modules/robot/services/owned_robot_service.hpp"

#include <fmt/format.h>

#include "common/robot_key.hpp"
#include "common/text.hpp"
#include "common/unicode_fold.hpp"
#include "database/record_mapping.hpp"
#include "services/robot_files/robot_files_service.hpp"
#include "services/directory/directory_service.hpp"

namespace studio {

namespace {

std::expected<std::vector<OwnedRobotWithRelations>, std::string> query_with_relations(Connection& db,
                                                                                      std::string_view condition,
                                                                                      const SqlParams& params) {
  std::string sql = owned_robot_with_relations_select() + " WHERE \"owned_robot\".\"deleted_at\" IS NULL";
  if (!condition.empty()) sql += fmt::format(" AND {}", condition);
  sql += " ORDER BY \"owned_robot\".\"id\" ASC";
  return db.query_rows(sql, read_owned_robot_with_relations, params);
}

std::expected<std::optional<OwnedRobotWithRelations>, std::string> first_with_relations(Connection& db,
                                                                                        std::string_view condition,
                                                                                        const std::string& value) {
  auto rows = query_with_relations(db, condition, SqlParams{value});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<OwnedRobotWithRelations>{};
  return std::optional<OwnedRobotWithRelations>(std::move(rows->front()));
}

std::expected<std::optional<owned_robot::Model>, std::string> find_any_by_id(Connection& db, const std::string& id) {
  return query_record<owned_robot::Model>(
      db, "SELECT " + column_list<owned_robot::Model>() + " FROM \"owned_robot\" WHERE \"id\" = ? LIMIT 1", id);
}

// Another robot whose nickname reads as `nickname` (nickname_identity: "@arm" and "Arm" are
// "arm"), which a person would take for one robot. Rows written before
// nicknames were stored trimmed may still carry blanks the unique index does not see.
std::expected<bool, std::string> nickname_taken(Connection& db, const std::string& nickname, const std::string& except_id) {
  auto rows = query_records<owned_robot::Model>(
      db, "SELECT " + column_list<owned_robot::Model>() + " FROM \"owned_robot\" WHERE \"nickname\" IS NOT NULL");
  if (!rows) return std::unexpected(rows.error());
  const std::string key = nickname_identity(nickname);
  for (const auto& other : *rows)
    if (other.id != except_id && nickname_identity(*other.nickname) == key) return true;
  return false;
}

// The unique index's own words, as for a nickname taken exactly.
std::string taken_text() {
  return "error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname";
}

}  // namespace

std::expected<std::vector<OwnedRobotWithRelations>, std::string> OwnedRobotService::get_owned_robots(Connection& db) {
  return query_with_relations(db, {}, {});
}

std::expected<std::optional<OwnedRobotWithRelations>, std::string> OwnedRobotService::get_owned_robot_by_id(
    Connection& db, const std::string& id) {
  return first_with_relations(db, "\"owned_robot\".\"id\" = ?", id);
}

std::expected<std::optional<OwnedRobotWithRelations>, std::string> OwnedRobotService::get_owned_robot_by_nickname(
    Connection& db, const std::string& nickname) {
  return first_with_relations(db, "\"owned_robot\".\"nickname\" = ?", nickname);
}

std::expected<owned_robot::Model, std::string> OwnedRobotService::add_owned_robot(
    Connection& db, const std::string& robot_id, const std::optional<std::string>& nickname) {
  // The nickname becomes a directory name: one that cannot be one is refused here rather
  // than failing every later file operation of the robot.
  std::optional<std::string> stored_nickname;
  if (nickname) {
    auto valid = DirectoryService::validate_nickname(*nickname);
    if (!valid) return std::unexpected(valid.error());
    if (names_no_robot(*valid)) return std::unexpected(std::string("nickname cannot be empty"));
    auto taken = nickname_taken(db, *valid, {});
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(taken_text());
    stored_nickname = std::move(*valid);
  }
  owned_robot::Model record = owned_robot::new_record(robot_id);
  record.nickname = stored_nickname;
  if (auto inserted = insert_record(db, record); !inserted) return std::unexpected(inserted.error());
  if (stored_nickname) {
    auto files = RobotFilesService::lock_robot_files();
    RobotFilesService::reclaim_nickname(*stored_nickname);
  }
  auto stored = find_any_by_id(db, record.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return record;
  return std::move(**stored);
}

std::expected<owned_robot::Model, std::string> OwnedRobotService::update_owned_robot_nickname(
    Connection& db, const std::string& id, const std::string& requested) {
  auto found = find_any_by_id(db, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(fmt::format("Owned robot not found for id {}", id));
  owned_robot::Model record = std::move(**found);

  const std::string new_nickname = trim_unicode_whitespace(requested);
  if (names_no_robot(new_nickname)) return std::unexpected(std::string("Nickname cannot be empty"));
  if (auto valid = DirectoryService::validate_nickname(new_nickname); !valid) return std::unexpected(valid.error());
  auto taken = nickname_taken(db, new_nickname, id);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return std::unexpected(taken_text());
  const std::string old_nickname = record.nickname.value_or("");

  // One rename at a time, and no read making a robot's files while they move.
  auto files = RobotFilesService::lock_robot_files();
  const bool moves_files = !old_nickname.empty() && old_nickname != new_nickname;
  bool recorded = false;

  // The row is written first, inside a transaction, so a nickname another robot holds fails
  // on the unique index before any file moves; the transaction commits only once the files
  // have followed, and files already moved go back when a later step fails.
  std::vector<FileMove> moves;
  auto updated = db.transaction([&]() -> std::expected<owned_robot::Model, std::string> {
    record.nickname = new_nickname;
    record.updated_at = Timestamp::now();
    if (auto written = update_record(db, record, {"nickname", "updated_at"}); !written)
      return std::unexpected(written.error());

    if (moves_files) {
      // The moves are on disk before the first of them, so a crash part-way can be settled.
      auto planned = RobotFilesService::plan_rename(old_nickname, new_nickname);
      if (!planned) return std::unexpected(planned.error());
      if (!planned->empty()) {
        RobotFilesService::PendingRename pending{id, old_nickname, new_nickname, std::move(*planned)};
        if (auto kept = RobotFilesService::record_pending_rename(pending); !kept) return std::unexpected(kept.error());
        recorded = true;
      }
      if (auto moved = RobotFilesService::rename_robot_cache_dir(old_nickname, new_nickname, &moves); !moved)
        return std::unexpected(moved.error());
      if (auto moved = RobotFilesService::rename_nickname_references(old_nickname, new_nickname, &moves); !moved)
        return std::unexpected(moved.error());
    }

    auto stored = find_any_by_id(db, id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(fmt::format("Owned robot not found for id {}", id));
    return std::move(**stored);
  });
  if (!updated) undo_file_moves(moves);
  if (recorded) RobotFilesService::forget_pending_rename(id);
  if (updated) {
    if (moves_files) RobotFilesService::retire_nickname(old_nickname);
    RobotFilesService::reclaim_nickname(new_nickname);
  }
  return updated;
}

void OwnedRobotService::settle_interrupted_renames(Connection& db) {
  auto files = RobotFilesService::lock_robot_files();
  RobotFilesService::settle_pending_renames(
      [&](const RobotFilesService::PendingRename& pending) -> std::expected<void, std::string> {
        auto found = find_any_by_id(db, pending.robot_id);
        if (!found) return std::unexpected(found.error());
        // The row changes only in the transaction that ends the rename: if it carries the
        // new nickname, the rename was committed and its files go forward; else they go back.
        if (*found && (*found)->nickname == pending.new_nickname)
          RobotFilesService::finish_file_moves(pending.moves);
        else
          RobotFilesService::revert_file_moves(pending.moves);
        return {};
      });
}

std::expected<void, std::string> OwnedRobotService::delete_owned_robot(Connection& db, const std::string& id) {
  auto deleted = db.execute("DELETE FROM \"owned_robot\" WHERE \"id\" = ?", id);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

}  // namespace studio
