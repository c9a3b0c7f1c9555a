/*
 * Describes a replay request and a local dataset found on disk, each with its table of JSON keys.
 */
#pragma once
// The request of a replay start and one entry of the local dataset list.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/json_codec.hpp"

namespace studio {

struct RemoteReplayConfig {
  std::string nickname;
  std::string remote_ip;
  std::string repo_id;
  // When absent or blank, no "--dataset.root" is passed and the program uses its own location.
  std::optional<std::string> root;
  std::int64_t episode = 0;
  // The default fails validation, so a request must set a rate of at least 1; episode 0, in
  // contrast, is valid.
  std::int32_t fps = 0;
  bool play_sounds = true;
};

template <>
struct RecordFields<RemoteReplayConfig> {
  static constexpr std::string_view name = "RemoteReplayConfig";
  // Only play_sounds is registered with a default.
  static constexpr auto fields = std::make_tuple(
      field("nickname", &RemoteReplayConfig::nickname), field("remote_ip", &RemoteReplayConfig::remote_ip),
      field("repo_id", &RemoteReplayConfig::repo_id), field("root", &RemoteReplayConfig::root),
      field("episode", &RemoteReplayConfig::episode), field("fps", &RemoteReplayConfig::fps),
      field_with_default("play_sounds", &RemoteReplayConfig::play_sounds));
};

struct ReplayDatasetSummary {
  std::string name;
  std::string repo_id;
  std::string path;
  // Milliseconds since the Unix epoch; absent when the time of info.json cannot be read or lies
  // before 1970.
  std::optional<std::uint64_t> created_at_ms;
  // Both counts are 0 when info.json lacks them or holds something other than a non-negative
  // integer.
  std::uint64_t total_episodes = 0;
  std::uint64_t total_frames = 0;
  bool operator==(const ReplayDatasetSummary&) const = default;
};

template <>
struct RecordFields<ReplayDatasetSummary> {
  static constexpr std::string_view name = "ReplayDatasetSummary";
  // These keys are camelCase, unlike the request's snake_case ones, so they differ from the member
  // names.
  static constexpr auto fields = std::make_tuple(
      field("name", &ReplayDatasetSummary::name), field("repoId", &ReplayDatasetSummary::repo_id),
      field("path", &ReplayDatasetSummary::path), field("createdAtMs", &ReplayDatasetSummary::created_at_ms),
      field("totalEpisodes", &ReplayDatasetSummary::total_episodes),
      field("totalFrames", &ReplayDatasetSummary::total_frames));
};

}  // namespace studio
