#pragma once
// Commands of the model library. Most go straight to the service; the controller holds only
// the ones whose answer differs from the service's.
#include <expected>
#include <string>

#include "modules/ai_model/services/ai_model_service.hpp"

namespace studio {
class CommandTable;
class Connection;

// The model library's commands, in table order.
void register_ai_model_commands(CommandTable& table);
}  // namespace studio

namespace studio::AiModelController {

// Answers true once the row and its files are gone.
std::expected<bool, std::string> delete_ai_model(Connection& db, std::string id);

}  // namespace studio::AiModelController
