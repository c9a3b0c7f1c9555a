#pragma once
// One supervised child as the process maps hold it: the child, its owner's stop flag and the
// command-log row that closes when it ends.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace studio {

class ChildProcess;

struct ManagedProcess {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> command_log_id;
};

// A mutex-guarded map from robot nickname to its running child.
struct ProcessMap {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ManagedProcess>> entries;
};

}  // namespace studio
