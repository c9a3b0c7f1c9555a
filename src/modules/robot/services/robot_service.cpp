/*
 * Reads the live rows of the robot table and adds a template when none matches. The look-ups share
 * one SELECT that leaves out soft-deleted rows, and the single-row ones append an equality test
 * and a limit of one. The upsert goes through these same look-ups before it inserts and again to
 * read its new row back. Database errors are passed up unchanged.
 */
#include "modules/robot/services/robot_service.hpp"

#include "common/text.hpp"
#include "database/record_mapping.hpp"

namespace studio {

namespace {

// Built on first use and kept for the life of the process. The text ends inside its WHERE clause,
// so a caller may append AND conditions but not a second WHERE.
const std::string& live_robots_select() {
  static const std::string sql = "SELECT " + column_list<robot::Model>() + " FROM \"robot\" WHERE \"deleted_at\" IS NULL";
  return sql;
}

// The column becomes part of the SQL text while the value is bound to the placeholder. No match is
// an empty optional, not an error.
std::expected<std::optional<robot::Model>, std::string> first_live_where(Connection& db, std::string_view column,
                                                                         const std::string& value) {
  return query_record<robot::Model>(db, live_robots_select() + " AND " + quote_identifier(column) + " = ? LIMIT 1",
                                    value);
}

// Absent, null, or blank after trimming all count as not given.
std::optional<std::string> normalised(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::expected<std::optional<robot::Model>, std::string> RobotService::get_robot_by_id(Connection& db,
                                                                                      const std::string& id) {
  return first_live_where(db, "id", id);
}

std::expected<std::vector<robot::Model>, std::string> RobotService::get_all_robots(Connection& db) {
  return query_records<robot::Model>(db, live_robots_select());
}

std::expected<std::optional<robot::Model>, std::string> RobotService::get_robot_by_type(Connection& db,
                                                                                        const std::string& robot_type) {
  return first_live_where(db, "robot_type", robot_type);
}

std::expected<std::optional<robot::Model>, std::string> RobotService::get_robot_by_name(Connection& db,
                                                                                        const std::string& name) {
  return first_live_where(db, "name", name);
}

// A match is returned as stored and nothing in it is updated: a template found by type wins even
// when its name differs from the one given.
std::expected<robot::Model, std::string> RobotService::upsert_robot_template(Connection& db,
                                                                             std::optional<std::string> robot_type,
                                                                             std::optional<std::string> name) {
  const auto type = normalised(robot_type);
  const auto wanted_name = normalised(name);
  if (type) {
    auto found = get_robot_by_type(db, *type);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  if (wanted_name) {
    auto found = get_robot_by_name(db, *wanted_name);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  // Reached with no match, or with neither value given; in the latter case both look-ups are
  // skipped and each call adds another row.
  robot::Model record = robot::new_record();
  record.name = wanted_name;
  record.robot_type = type;
  if (auto inserted = insert_record(db, record); !inserted) return std::unexpected(inserted.error());
  // Hands back what the database holds; should the row not be found, the record built above is
  // returned instead.
  auto stored = first_live_where(db, "id", record.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return record;
  return std::move(**stored);
}

}  // namespace studio
