/*
 * Start and stop of policy inference as stateless free functions: the caller brings the
 * application, the registry of running sessions and the database manager. Both report failure as
 * the error text of std::expected, not by a separate status.
 */
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "modules/control/services/remote_control/process_maps.hpp"
#include "modules/control/services/remote_control/remote_inference_service.hpp"

namespace studio {

class Application;
class DatabaseManager;

namespace RemoteInferenceController {

// The registry comes in as a plain reference but must belong to a shared_ptr.
std::expected<std::string, std::string> start_remote_inference(Application& app, RemoteInferenceProcess& registry,
                                                               std::shared_ptr<DatabaseManager> database,
                                                               RemoteInferenceConfig config);
std::expected<std::string, std::string> stop_remote_inference(Application& app, RemoteInferenceProcess& registry,
                                                              std::shared_ptr<DatabaseManager> database,
                                                              std::string nickname);

}  // namespace RemoteInferenceController
}  // namespace studio
