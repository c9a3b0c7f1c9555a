#pragma once
// What the frontend sees of the one model download there can be at a time, and the handle
// that cancels it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_codec.hpp"

namespace studio {

class ChildProcess;

std::int64_t epoch_milliseconds_now();

struct AiModelDownloadStatus {
  bool running = false;
  std::optional<std::string> repo_id;
  std::optional<std::string> model_name;
  std::string status = "idle";
  std::optional<std::uint8_t> progress;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> speed_bps;
  std::uint64_t stall_seconds = 0;
  std::optional<std::string> current_file;
  std::optional<std::uint64_t> current_file_bytes;
  std::optional<std::uint64_t> current_file_total_bytes;
  std::optional<std::string> message;
  std::optional<std::string> error;
  bool cancel_requested = false;
  std::int64_t updated_at_epoch_ms = epoch_milliseconds_now();
};

template <>
struct RecordFields<AiModelDownloadStatus> {
  using S = AiModelDownloadStatus;
  static constexpr std::string_view name = "AiModelDownloadStatus";
  static constexpr auto fields = std::make_tuple(
      field("running", &S::running), field("repoId", &S::repo_id), field("modelName", &S::model_name),
      field("status", &S::status), field("progress", &S::progress), field("downloadedBytes", &S::downloaded_bytes),
      field("totalBytes", &S::total_bytes), field("speedBps", &S::speed_bps),
      field("stallSeconds", &S::stall_seconds), field("currentFile", &S::current_file),
      field("currentFileBytes", &S::current_file_bytes), field("currentFileTotalBytes", &S::current_file_total_bytes),
      field("message", &S::message), field("error", &S::error), field("cancelRequested", &S::cancel_requested),
      field("updatedAtEpochMs", &S::updated_at_epoch_ms));
};

// The running download's cancel flag and, once the script runs, its child.
struct AiModelDownloadControl {
  std::atomic<bool> cancelled{false};
  std::mutex child_mutex;
  std::shared_ptr<ChildProcess> child;
};

// The application's status record and control slot. Whoever needs both takes the status lock
// first.
struct AiModelDownloadState {
  std::mutex status_mutex;
  AiModelDownloadStatus status;
  std::mutex control_mutex;
  std::shared_ptr<AiModelDownloadControl> control;
};

class Application;

AiModelDownloadState& ai_model_download_state(Application& app);

}  // namespace studio
