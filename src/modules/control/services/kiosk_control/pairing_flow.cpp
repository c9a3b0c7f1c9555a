// The pairing sequence: claim check, session poll and bootstrap start, in that order.
#include <exception>

#include "common/text.hpp"
#include "database/uuid.hpp"
#include "modules/control/services/kiosk_control/pairing_service.hpp"
#include "modules/control/services/kiosk_control/relay_bootstrap_api.hpp"

namespace studio {
namespace {

// Works out the robot's current pairing by taking the stored state through up to three stages:
// checking an existing claim with the relay, polling an open session, and starting a new one if
// the caller allows it. Each stage either returns an info record or falls through to the next with
// the working state adjusted. That state is saved before most results are returned, and a claimed
// one also refreshes the credentials file. Calls sharing a KioskPairingState run one after
// another, and an exception in one makes the later ones fail.
bool non_blank(const std::optional<std::string>& value) {
  return value && !blank(*value);
}

std::string claim_check_base(const std::optional<std::string>& stored, const KioskPairingEnvironmentSource& env) {
  std::string base = trim_unicode_whitespace(stored.value_or(""));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return KioskPairingService::cloud_environment_settings(env).api_base_url;
  return base;
}

std::optional<std::string> error_text_of(const std::optional<RelayPairingError>& error) {
  if (!error) return std::nullopt;
  return RelayBootstrapApi::error_text(*error);
}

std::expected<KioskCloudPairingInfo, std::string> run_sequence(KioskPairingState& state, bool allow_start,
                                                               const KioskPairingEnvironmentSource& env) {
  using namespace KioskPairingService;
  const auto settings = cloud_environment_settings(env);
  const std::string& api_base = settings.api_base_url;
  const std::string& portal = settings.app_base_url;

  auto loaded = load_persisted_cloud_pairing_state(env);
  PersistedCloudPairingState working = loaded ? std::move(*loaded) : PersistedCloudPairingState{};

  KioskPairingRuntimeState runtime;
  {
    // The lock covers only the copy. The relay requests below work on that copy, so a slow network
    // does not block others who need this mutex.
    std::lock_guard lock(state.mutex);
    if (state.poisoned) return std::unexpected(std::string("Failed to lock pairing state"));
    runtime = state.runtime;
  }

  // The stored id is kept whenever there is one, since sessions are started and polled under it. A
  // new id lasts only once the working state is saved.
  const std::string device_id = non_blank(working.device_id) ? *working.device_id : new_uuid_v7();
  working.device_id = device_id;
  working.api_base_url = api_base;
  working.portal_base_url = portal;
  working.robot_model_name = runtime.robot_model_name;

  // The owner and claim time are read from the working state when this is called, not when it is
  // defined, so call it after updating them.
  auto info = [&](std::string status, std::optional<std::string> pairing_code, std::optional<std::uint64_t> expires,
                  std::optional<std::string> error) {
    return KioskCloudPairingInfo{settings.environment, portal, api_base, device_id, runtime.robot_model_name,
                                 std::move(pairing_code), expires, std::move(status), working.owned_robot_id,
                                 working.claimed_at_ms, std::move(error)};
  };
  // A state that cannot be kept is an error, not a result: the next call would load nothing,
  // make the robot a new device id and start a new session, and the code shown could never
  // be claimed.
  auto save_and_sync = [&]() -> std::expected<void, std::string> {
    // State first, credentials second: if the state cannot be saved, the credentials file is not
    // touched.
    if (auto saved = save_persisted_cloud_pairing_state(working, env); !saved) return saved;
    return sync_cloud_device_credentials(working, env);
  };

  if (working.status == "claimed" && working.owned_robot_id) {
    std::string token = trim_unicode_whitespace(working.device_auth_token.value_or(""));
    // Revoked is the starting value, so a claim with a blank token is dropped without asking the
    // relay.
    RelayClaimCheck check{RelayClaimCheckOutcome::Revoked, {}};
    if (!token.empty())
      check = RelayBootstrapApi::validate_claimed_session(claim_check_base(working.api_base_url, env), token);
    // A failed check is not a revocation: the robot stays "claimed" and the error is passed along,
    // so a network outage does not cost it its claim.
    if (check.outcome != RelayClaimCheckOutcome::Revoked) {
      if (auto saved = save_and_sync(); !saved) return std::unexpected(saved.error());
      std::optional<std::string> error;
      if (check.outcome == RelayClaimCheckOutcome::Failed) error = check.error;
      return info("claimed", std::nullopt, std::nullopt, std::move(error));
    }
    // The reset also clears the session id, so the poll below is skipped and control goes on to a
    // fresh start under the same device id.
    reset_claimed_cloud_pairing_state(working, api_base, portal, runtime.robot_model_name);
    (void)delete_cloud_device_credentials(env);
    if (auto saved = save_persisted_cloud_pairing_state(working, env); !saved) return std::unexpected(saved.error());
  }

  if (non_blank(working.active_session_id)) {
    // If the poll fails, the stored status, code and expiry are shown with the error and nothing
    // is saved, so the next call polls the same session again.
    auto poll = RelayBootstrapApi::fetch_bootstrap_status(api_base, *working.active_session_id, device_id);
    if (!poll)
      return info(working.status.value_or("error"), working.pairing_code, working.expires_at_ms, poll.error());
    // The answer replaces the stored values even where it has none, so an owner or token the relay
    // no longer reports does not linger.
    working.status = poll->status;
    working.owned_robot_id = poll->owned_robot_id;
    working.device_auth_token = poll->device_auth_token;
    working.claimed_at_ms = RelayBootstrapApi::time_ms_from_text(poll->claimed_at_utc);
    working.expires_at_ms = RelayBootstrapApi::time_ms_from_text(poll->expires_at_utc);
    if (poll->status == "claimed") {
      working.pairing_code.reset();
    } else if (poll->status != "pending") {
      // Any status but "pending" or "claimed" ends the session. Its id, code and expiry are
      // cleared and saved, and control falls through to start another in this same call.
      working.active_session_id.reset();
      working.pairing_code.reset();
      working.expires_at_ms.reset();
    }
    if (auto saved = save_and_sync(); !saved) return std::unexpected(saved.error());
    if (poll->status == "pending" || poll->status == "claimed")
      return info(poll->status, working.pairing_code, working.expires_at_ms, error_text_of(poll->error));
  }

  // Saved before a session is asked for, so a folder that cannot be written starts none.
  if (auto saved = save_persisted_cloud_pairing_state(working, env); !saved) return std::unexpected(saved.error());
  // Without permission to start, the caller gets "idle" and no code; the device id is already on
  // disk for the next call.
  if (!allow_start) return info("idle", std::nullopt, std::nullopt, std::nullopt);

  RelayBootstrapStartRequest request{device_id, runtime.robot_model_name, std::nullopt, std::nullopt, std::nullopt};
  if (std::string nickname = trim_unicode_whitespace(runtime.default_nickname); !nickname.empty())
    request.default_nickname = nickname;
  auto start = RelayBootstrapApi::start_bootstrap(api_base, request);
  // A failed start reports the last known status, or "error" when there is none, as on a first
  // run.
  if (!start)
    return info(working.status.value_or("error"), working.pairing_code, working.expires_at_ms, start.error());
  // A blank id is stored as none, so the next call does not poll a session that has no name.
  working.active_session_id = blank(start->session_id)
                                  ? std::nullopt
                                  : std::optional<std::string>(start->session_id);
  working.pairing_code = start->pairing_code;
  working.owned_robot_id = start->owned_robot_id;
  working.device_auth_token = start->device_auth_token;
  working.status = start->status;
  working.expires_at_ms = RelayBootstrapApi::time_ms_from_text(start->expires_at_utc);
  working.claimed_at_ms = RelayBootstrapApi::time_ms_from_text(start->claimed_at_utc);
  // A start can answer "claimed" straight away. There is then no code to show, and the save below
  // also writes the credentials.
  if (start->status == "claimed") working.pairing_code.reset();
  if (auto saved = save_and_sync(); !saved) return std::unexpected(saved.error());
  return info(start->status, working.pairing_code, working.expires_at_ms, error_text_of(start->error));
}

}  // namespace

std::expected<KioskCloudPairingInfo, std::string> KioskPairingService::resolve_kiosk_cloud_pairing_info(
    KioskPairingState& state, bool allow_start, const KioskPairingEnvironmentSource& env) {
  // One sequence at a time: two at once would each load the same state and each start a
  // bootstrap session, and the later save would drop the other's session or claim.
  std::lock_guard sequence(state.sequence_mutex);
  try {
    return run_sequence(state, allow_start, env);
  } catch (...) {
    // Unwinding has already released any lock run_sequence held on this mutex, so taking it again
    // here cannot deadlock. Once the flag is set, later calls stop at the check in run_sequence,
    // as nothing here clears it.
    std::lock_guard lock(state.mutex);
    state.poisoned = true;
    throw;
  }
}

// Answers from the disk alone, with no relay request and no write. An existing credentials file
// means no refresh; otherwise a stored session, code or "pending" status means a pairing was under
// way. A state that cannot be loaded counts as empty and gives false.
std::expected<bool, std::string> KioskPairingService::should_refresh_cloud_pairing_before_host_start(
    const KioskPairingEnvironmentSource& env) {
  auto dir = current_cloud_pairing_dir_path(env);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (std::filesystem::exists(*dir / "cloud_device_credentials.json", ec)) return false;
  auto loaded = load_persisted_cloud_pairing_state(env);
  PersistedCloudPairingState stored = loaded ? std::move(*loaded) : PersistedCloudPairingState{};
  return non_blank(stored.active_session_id) || non_blank(stored.pairing_code) || stored.status == "pending";
}

}  // namespace studio
