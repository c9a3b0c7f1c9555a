#pragma once
// Commands of the model library: thin wrappers that take the database or the application
// and call the service.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "modules/ai_model/services/ai_model_service.hpp"

namespace studio {
class CommandTable;
class DatabaseManager;

// The model library's commands, in table order.
void register_ai_model_commands(CommandTable& table);
}  // namespace studio

namespace studio::AiModelController {

using Database = std::shared_ptr<DatabaseManager>;

std::expected<ai_model::Model, std::string> add_ai_model(Database db, ai_model::Model model);
std::expected<std::optional<ai_model::Model>, std::string> get_ai_model(Database db, std::string id);
std::expected<ai_model::Model, std::string> update_ai_model(Database db, ai_model::Model model);
std::expected<bool, std::string> delete_ai_model(Database db, std::string id);
std::expected<PaginatedResponse<ai_model::Model>, std::string> get_ai_models_paginated(Database db,
                                                                                       PaginationParameters pagination);
std::expected<AiModelSyncResult, std::string> sync_ai_models_from_cache(Database db);
std::expected<std::string, std::string> download_ai_model_from_huggingface(Application& app, std::string repo_id,
                                                                           std::optional<std::string> model_name);
AiModelDownloadStatus get_ai_model_download_status();
std::expected<void, std::string> cancel_ai_model_download();
std::expected<std::string, std::string> get_ai_model_cache_path();

}  // namespace studio::AiModelController
