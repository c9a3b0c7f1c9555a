#pragma once
// Where a cleanly finished recording goes: dataset sync queues the dataset's metadata and
// transmits what is due. Dataset sync registers its implementation as shared state
// (`app.states().manage<RecordingHandOff>(...)`); without one a finished dataset is reported
// as not queued.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace studio {

class Connection;

class RecordingHandOff {
 public:
  virtual ~RecordingHandOff() = default;
  // Queues the metadata of the dataset named by the repository id; the queued row's object
  // key, or the error text.
  virtual std::expected<std::string, std::string> queue_completed_dataset_metadata(std::shared_ptr<Connection> db,
                                                                                   const std::string& robot_id,
                                                                                   const std::string& repo_id) = 0;
  // Uploads up to `limit` due rows; an error only when the batch as a whole cannot run.
  virtual std::expected<void, std::string> transmit_queued_metadata(std::shared_ptr<Connection> db,
                                                                    std::size_t limit) = 0;
};

inline constexpr std::size_t kHandOffTransmitLimit = 20;

}  // namespace studio
