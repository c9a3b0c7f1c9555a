#include "modules/ai_model/controllers/ai_model_controller.hpp"

#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "core/command_table.hpp"

namespace studio {

void register_ai_model_commands(CommandTable& t) {
  using namespace AiModelController;
  t.async("add_ai_model", &add_ai_model, maybe_state<DatabaseManager>(), arg<ai_model::Model>("model"));
  t.async("get_ai_model", &get_ai_model, maybe_state<DatabaseManager>(), arg<std::string>("id"));
  t.async("update_ai_model", &update_ai_model, maybe_state<DatabaseManager>(), arg<ai_model::Model>("model"));
  t.async("delete_ai_model", &delete_ai_model, maybe_state<DatabaseManager>(), arg<std::string>("id"));
  t.async("get_ai_models_paginated", &get_ai_models_paginated, maybe_state<DatabaseManager>(),
          arg<PaginationParameters>("pagination"));
  t.async("sync_ai_models_from_cache", &sync_ai_models_from_cache, maybe_state<DatabaseManager>());
  t.async("download_ai_model_from_huggingface", &download_ai_model_from_huggingface, app_handle(),
          arg<std::string>("repoId"), arg<std::optional<std::string>>("modelName"));
  t.sync("get_ai_model_download_status", &get_ai_model_download_status);
  t.sync("cancel_ai_model_download", &cancel_ai_model_download);
  t.sync("get_ai_model_cache_path", &get_ai_model_cache_path);
}

namespace AiModelController {

std::expected<ai_model::Model, std::string> add_ai_model(Database db, ai_model::Model model) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return AiModelService::add_ai_model(**c, model);
}

std::expected<std::optional<ai_model::Model>, std::string> get_ai_model(Database db, std::string id) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return AiModelService::get_ai_model(**c, id);
}

std::expected<ai_model::Model, std::string> update_ai_model(Database db, ai_model::Model model) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return AiModelService::update_ai_model(**c, model);
}

std::expected<bool, std::string> delete_ai_model(Database db, std::string id) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  auto deleted = AiModelService::delete_ai_model(**c, id);
  if (!deleted) return std::unexpected(deleted.error());
  return true;
}

std::expected<PaginatedResponse<ai_model::Model>, std::string> get_ai_models_paginated(Database db,
                                                                                       PaginationParameters pagination) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return AiModelService::get_ai_models_paginated(**c, pagination);
}

std::expected<AiModelSyncResult, std::string> sync_ai_models_from_cache(Database db) {
  auto c = require_database(db);
  if (!c) return std::unexpected(c.error());
  return AiModelService::sync_ai_models_from_cache(**c);
}

std::expected<std::string, std::string> download_ai_model_from_huggingface(Application& app, std::string repo_id,
                                                                           std::optional<std::string> model_name) {
  return AiModelService::start_model_download(app, repo_id, model_name);
}

AiModelDownloadStatus get_ai_model_download_status() { return AiModelService::model_download_status(); }

std::expected<void, std::string> cancel_ai_model_download() { return AiModelService::cancel_model_download(); }

std::expected<std::string, std::string> get_ai_model_cache_path() { return AiModelService::get_ai_model_cache_path(); }

}  // namespace AiModelController
}  // namespace studio
