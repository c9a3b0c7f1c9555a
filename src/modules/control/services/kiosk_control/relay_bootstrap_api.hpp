#pragma once
// The three exchanges with the cloud relay that pair the robot: start a bootstrap session,
// poll it, and check that an existing claim still holds. Each is one blocking request on the
// caller's thread with its own client and a total time-out; none retries and none follows a
// redirect.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_codec.hpp"

namespace studio {

struct RelayPairingError {
  std::string message;
  std::string code;
};

struct RelayBootstrapStartRequest {
  std::string device_id;
  std::string robot_model_name;
  std::optional<std::string> default_nickname;
  std::optional<std::string> agent_version;       // always null
  std::optional<std::string> last_known_address;  // always null
};

struct RelayBootstrapStartResponse {
  std::string session_id;
  std::optional<std::string> pairing_code;
  std::string status;
  std::optional<std::string> owned_robot_id;
  std::optional<std::string> claimed_at_utc;
  std::optional<std::string> device_auth_token;
  std::optional<std::string> expires_at_utc;
  std::optional<RelayPairingError> error;
};

struct RelayBootstrapStatusResponse {
  std::string status;
  std::optional<std::string> expires_at_utc;
  std::optional<std::string> claimed_at_utc;
  std::optional<std::string> owned_robot_id;
  std::optional<std::string> device_auth_token;
  std::optional<RelayPairingError> error;
};

enum class RelayClaimCheckOutcome { Confirmed, Revoked, Failed };

struct RelayClaimCheck {
  RelayClaimCheckOutcome outcome = RelayClaimCheckOutcome::Failed;
  std::string error;  // set when failed
};

template <>
struct RecordFields<RelayPairingError> {
  static constexpr std::string_view name = "RelayPairingError";
  static constexpr auto fields =
      std::make_tuple(field("message", &RelayPairingError::message), field("code", &RelayPairingError::code));
};

template <>
struct RecordFields<RelayBootstrapStartRequest> {
  static constexpr std::string_view name = "RelayBootstrapStartRequest";
  static constexpr auto fields = std::make_tuple(
      field("device_id", &RelayBootstrapStartRequest::device_id),
      field("robot_model_name", &RelayBootstrapStartRequest::robot_model_name),
      field("default_nickname", &RelayBootstrapStartRequest::default_nickname),
      field("agent_version", &RelayBootstrapStartRequest::agent_version),
      field("last_known_address", &RelayBootstrapStartRequest::last_known_address));
};

template <>
struct RecordFields<RelayBootstrapStartResponse> {
  static constexpr std::string_view name = "RelayBootstrapStartResponse";
  static constexpr auto fields = std::make_tuple(
      field("session_id", &RelayBootstrapStartResponse::session_id),
      field("pairing_code", &RelayBootstrapStartResponse::pairing_code),
      field("status", &RelayBootstrapStartResponse::status),
      field("owned_robot_id", &RelayBootstrapStartResponse::owned_robot_id),
      field("claimed_at_utc", &RelayBootstrapStartResponse::claimed_at_utc),
      field("device_auth_token", &RelayBootstrapStartResponse::device_auth_token),
      field("expires_at_utc", &RelayBootstrapStartResponse::expires_at_utc),
      field("error", &RelayBootstrapStartResponse::error));
};

template <>
struct RecordFields<RelayBootstrapStatusResponse> {
  static constexpr std::string_view name = "RelayBootstrapStatusResponse";
  static constexpr auto fields = std::make_tuple(
      field("status", &RelayBootstrapStatusResponse::status),
      field("expires_at_utc", &RelayBootstrapStatusResponse::expires_at_utc),
      field("claimed_at_utc", &RelayBootstrapStatusResponse::claimed_at_utc),
      field("owned_robot_id", &RelayBootstrapStatusResponse::owned_robot_id),
      field("device_auth_token", &RelayBootstrapStatusResponse::device_auth_token),
      field("error", &RelayBootstrapStatusResponse::error));
};

namespace RelayBootstrapApi {

inline constexpr std::chrono::milliseconds kBootstrapTimeout{10000};
inline constexpr std::chrono::milliseconds kClaimCheckTimeout{5000};

std::expected<RelayBootstrapStartResponse, std::string> start_bootstrap(
    std::string_view api_base_url, const RelayBootstrapStartRequest& request,
    std::chrono::milliseconds timeout = kBootstrapTimeout);

std::expected<RelayBootstrapStatusResponse, std::string> fetch_bootstrap_status(
    std::string_view api_base_url, std::string_view session_id, std::string_view device_id,
    std::chrono::milliseconds timeout = kBootstrapTimeout);

RelayClaimCheck validate_claimed_session(std::string_view api_base_url, std::string_view device_auth_token,
                                         std::chrono::milliseconds timeout = kClaimCheckTimeout);

// Milliseconds since the epoch of an RFC 3339 text; nothing for an absent or unreadable text
// or a time before 1970.
std::optional<std::uint64_t> time_ms_from_text(const std::optional<std::string>& text);
// "message (code)".
std::string error_text(const RelayPairingError& error);
// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(long status);
// The context, the status and the body with its white space collapsed, cut at 300 bytes.
std::string http_error_text(std::string_view context, long status, std::string_view body);
// RFC 3986 unreserved characters pass; every other byte becomes %XX.
std::string percent_encode(std::string_view value);

}  // namespace RelayBootstrapApi
}  // namespace studio
