/*
 * Stores and fetches `ai_model` rows, returning database errors to the caller as the strings they
 * came in. Adding and updating both write first and then fetch the row again by id, so the caller
 * gets what the table holds rather than its own argument. Deleting only stamps the row, so the
 * single-row and paged reads filter on "deleted_at", while the lookups behind update and delete do
 * not.
 */
#include "modules/ai_model/services/ai_model_service.hpp"

#include "database/record_mapping.hpp"

namespace studio {

namespace {

// Has no "deleted_at" filter on purpose: an update may itself set that column, and the row must
// still be found afterwards.
std::expected<ai_model::Model, std::string> read_back(Connection& db, const std::string& id) {
  static const std::string sql =
      "SELECT " + column_list<ai_model::Model>() + " FROM \"ai_model\" WHERE \"id\" = ? LIMIT 1";
  auto stored = query_record<ai_model::Model>(db, sql, id);
  if (!stored) return std::unexpected(stored.error());
  // The outer result carries a failed query and the inner optional a missing row; here a missing
  // row is an error too.
  if (!*stored) return std::unexpected(std::string(kAiModelNoRowUpdated));
  return std::move(**stored);
}

}  // namespace

std::expected<ai_model::Model, std::string> AiModelService::add_ai_model(Connection& db, const ai_model::Model& model) {
  if (auto inserted = insert_record(db, model); !inserted) return std::unexpected(inserted.error());
  return read_back(db, model.id);
}

std::expected<std::optional<ai_model::Model>, std::string> AiModelService::get_ai_model(Connection& db,
                                                                                       const std::string& id) {
  static const std::string sql = "SELECT " + column_list<ai_model::Model>() +
                                 " FROM \"ai_model\" WHERE \"id\" = ? AND \"deleted_at\" IS NULL LIMIT 1";
  return query_record<ai_model::Model>(db, sql, id);
}

std::expected<ai_model::Model, std::string> AiModelService::update_ai_model(Connection& db,
                                                                           const ai_model::Model& model) {
  auto written = update_record(db, model,
                               {"name", "model_path", "model_path_relative", "latest_checkpoint", "created_at",
                                "updated_at", "deleted_at"});
  if (!written) return std::unexpected(written.error());
  // A count of zero means no row has this id, so it is reported before any read back.
  if (*written == 0) return std::unexpected(std::string(kAiModelNoRowUpdated));
  return read_back(db, model.id);
}

std::expected<void, std::string> AiModelService::delete_ai_model(Connection& db, const std::string& id) {
  static const std::string sql =
      "SELECT " + column_list<ai_model::Model>() + " FROM \"ai_model\" WHERE \"id\" = ? LIMIT 1";
  auto found = query_record<ai_model::Model>(db, sql, id);
  if (!found) return std::unexpected(found.error());
  // With no row to stamp, the delete counts as done.
  if (!*found) return {};
  ai_model::Model row = std::move(**found);
  // The lookup also finds rows already deleted, so deleting one again moves its "deleted_at"
  // forward.
  row.deleted_at = Timestamp::now();
  row.updated_at = Timestamp::now();
  auto written = update_record(db, row, {"deleted_at", "updated_at"});
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<PaginatedResponse<ai_model::Model>, std::string> AiModelService::get_ai_models_paginated(
    Connection& db, const PaginationParameters& pagination) {
  // The count query below must keep the same "deleted_at" filter as this one, or the total would
  // not match the rows that can be paged through.
  static const std::string rows_sql = "SELECT " + column_list<ai_model::Model>() +
                                      " FROM \"ai_model\" WHERE \"deleted_at\" IS NULL ORDER BY \"created_at\" DESC NULLS LAST";
  // Page 0 and offsets past what SQLite can address read no rows (see page_window).
  return query_page<ai_model::Model>(db, pagination, "SELECT COUNT(*) FROM \"ai_model\" WHERE \"deleted_at\" IS NULL",
                                     rows_sql, SqlParams{},
                                     [](const Statement& row) { return read_record<ai_model::Model>(row); });
}

}  // namespace studio
