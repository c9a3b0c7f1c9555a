/*
 * Lets the recording queue and send dataset metadata through the `RecordingHandOff` interface,
 * without depending on the upload service; both calls report failure as a text.
 */
#pragma once
// Dataset sync as the recording sees it: registered as shared state at start-up.
#include <memory>

#include "modules/control/services/remote_control/recording_hand_off.hpp"

namespace studio {

class Application;

class DatasetSyncHandOff : public RecordingHandOff {
 public:
  explicit DatasetSyncHandOff(Application& app) : app_(app) {}
  std::expected<std::string, std::string> queue_completed_dataset_metadata(std::shared_ptr<Connection> db,
                                                                           const std::string& robot_id,
                                                                           const std::string& repo_id) override;
  std::expected<void, std::string> transmit_queued_metadata(std::shared_ptr<Connection> db,
                                                            std::size_t limit) override;

 private:
  // Held by reference and not owned: the application must outlive this object, since both methods
  // use it.
  Application& app_;
};

}  // namespace studio
