/*
 * Binds the model library's command names to the functions that answer them and states where each
 * argument comes from: the database, the application, a shared state or the page's request. Only
 * deletion passes through a wrapper here.
 */
#include "modules/ai_model/controllers/ai_model_controller.hpp"

#include "core/command_table.hpp"
#include "database/connection.hpp"
#include "database/database_param.hpp"

namespace studio {

// Unqualified names below resolve to AiModelService; deletion is qualified to select the
// controller's wrapper instead.
void register_ai_model_commands(CommandTable& t) {
  using namespace AiModelService;
  t.async("add_ai_model", &add_ai_model, database(), arg<ai_model::Model>("model"));
  t.async("get_ai_model", &get_ai_model, database(), arg<std::string>("id"));
  t.async("update_ai_model", &update_ai_model, database(), arg<ai_model::Model>("model"));
  t.async("delete_ai_model", &AiModelController::delete_ai_model, database(), arg<std::string>("id"));
  t.async("get_ai_models_paginated", &get_ai_models_paginated, database(), arg<PaginationParameters>("pagination"));
  t.async("sync_ai_models_from_cache", &sync_ai_models_from_cache, obtained_state<AiModelSyncLock>(), database());
  t.async("download_ai_model_from_huggingface", &start_model_download, app_handle(), arg<std::string>("repoId"),
          arg<std::optional<std::string>>("modelName"));
  t.sync("get_ai_model_download_status", &model_download_status, app_handle());
  t.sync("cancel_ai_model_download", &cancel_model_download, app_handle());
  t.sync("get_ai_model_cache_path", &get_ai_model_cache_path);
}

namespace AiModelController {

// The service's success value is replaced by true, its error passed on. The call must stay
// qualified: the bare name would find this function itself.
std::expected<bool, std::string> delete_ai_model(Connection& db, std::string id) {
  auto deleted = AiModelService::delete_ai_model(db, id);
  if (!deleted) return std::unexpected(deleted.error());
  return true;
}

}  // namespace AiModelController
}  // namespace studio
