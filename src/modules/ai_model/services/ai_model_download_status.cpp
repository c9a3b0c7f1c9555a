/*
 * Supplies the download status with its timestamps and its shared state.
 */
#include "modules/ai_model/services/ai_model_download_status.hpp"

#include <chrono>

#include "core/application.hpp"

namespace studio {

// Wall-clock time, so a clock correction can make it step backwards.
std::int64_t epoch_milliseconds_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

AiModelDownloadState& ai_model_download_state(Application& app) { return *app.states().obtain<AiModelDownloadState>(); }

}  // namespace studio
