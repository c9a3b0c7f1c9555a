#pragma once
// Turning the operator's choice of policy into what the rollout program receives: local paths
// that cannot work are rejected early, and a training output directory is narrowed down to the
// directory that really holds a pretrained policy.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace studio::remote_command_utils {

// A config.json above this size is not a policy config we are willing to read.
inline constexpr std::uintmax_t kMaxPolicyConfigBytes = 1048576;

std::expected<void, std::string> validate_rollout_model_path(std::string_view model_path);

// The directory itself, its pretrained_model, or the newest checkpoint's pretrained_model,
// whichever first holds a config.json naming a policy type. A text that names no local
// directory (a hub id, say) comes back trimmed and otherwise unchanged.
std::expected<std::string, std::string> resolve_policy_model_path(std::string_view model_path,
                                                                 const std::filesystem::path& base_dir);

}  // namespace studio::remote_command_utils
