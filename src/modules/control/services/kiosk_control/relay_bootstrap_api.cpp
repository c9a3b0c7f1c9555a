/*
 * Sends the robot's three relay requests and turns each reply into a typed record, an error text
 * or a verdict on the claim. The two bootstrap exchanges run through json_exchange, which sends
 * with perform, requires a 2xx status, then parses the body as JSON and reads it into the reply
 * record. The claim check calls perform directly and looks at the status alone. Failures come back
 * as finished sentences, because each exchange hands its own wording down with the request.
 * Nothing is kept between calls.
 */
#include "modules/control/services/kiosk_control/relay_bootstrap_api.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "database/timestamp.hpp"
#include "services/http/http_client.hpp"

namespace studio {
namespace {

// Counted in bytes of the collapsed body, before the closing "..." is added.
constexpr std::size_t kBodyTextLimit = 300;

// Bootstrap replies are small JSON records; a larger reply is refused before it is held.
constexpr std::size_t kMaxReplyBytes = 256 * 1024;

// An absent post_body leaves the HTTP client's default method in place; a present one makes the
// request a JSON POST.
struct RelayRequest {
  std::string url;
  std::chrono::milliseconds timeout;
  std::optional<std::string> post_body;  // JSON
  std::optional<std::string> bearer_token;
  HttpBodyUse read_body = HttpBodyUse::Always;
};

// The first step's and the second step's failures are told apart so each exchange can put
// its own words around them.
struct RelayFailure {
  // True only when the HTTP client refused the request itself as invalid; every other failure to
  // get a reply leaves it false.
  bool client = false;
  std::string text;
};

// Success here means only that a reply arrived: a 404 or 500 is returned like a 200, and the
// caller must judge the status. The failure text is passed through lossy_utf8 because it ends up
// in messages.
std::expected<HttpReply, RelayFailure> perform(const RelayRequest& request) {
  HttpClientRequest http;
  http.url = request.url;
  // A redirect would carry the device token (or the device id) to wherever the reply points.
  http.carries_secret = true;
  http.timeouts.total = request.timeout;
  http.max_reply_bytes = kMaxReplyBytes;
  http.read_body = request.read_body;
  if (request.post_body) {
    http.method = "POST";
    http.body = *request.post_body;
    http.headers.emplace_back("Content-Type", "application/json");
  }
  if (request.bearer_token) http.headers.emplace_back("Authorization", "Bearer " + *request.bearer_token);
  auto reply = HttpClient::send(http);
  if (!reply)
    return std::unexpected(RelayFailure{reply.error().kind == HttpFailureKind::InvalidRequest, lossy_utf8(reply.error().cause)});
  return std::move(*reply);
}

// The client, send and parse texts are fmt patterns with one "{}" for the cause. They are
// formatted at run time, so the compiler does not catch a malformed one. The context is plain text
// that http_error_text puts in front of the status.
struct ExchangeTexts {
  std::string_view client;
  std::string_view send;
  std::string_view context;
  std::string_view parse;
};

template <class Reply>
std::expected<Reply, std::string> json_exchange(const RelayRequest& request, const ExchangeTexts& texts) {
  auto reply = perform(request);
  if (!reply)
    return std::unexpected(fmt::format(fmt::runtime(reply.error().client ? texts.client : texts.send),
                                       reply.error().text));
  // The status is checked before the body is parsed, so an HTML error page is reported with its
  // status and text, not as broken JSON.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(RelayBootstrapApi::http_error_text(texts.context, reply->status, reply->body));
  auto json = parse_json(reply->body);
  if (!json) return std::unexpected(fmt::format(fmt::runtime(texts.parse), json.error()));
  auto record = read_json<Reply>(*json);
  if (!record) return std::unexpected(fmt::format(fmt::runtime(texts.parse), record.error()));
  return std::move(*record);
}

}  // namespace

std::expected<RelayBootstrapStartResponse, std::string> RelayBootstrapApi::start_bootstrap(
    std::string_view api_base_url, const RelayBootstrapStartRequest& request, std::chrono::milliseconds timeout) {
  RelayRequest http{std::string(api_base_url) + "/api/v1/robot/bootstrap/start", timeout,
                    to_json_text(write_json(request)), std::nullopt};
  return json_exchange<RelayBootstrapStartResponse>(
      http, {"Failed to create relay bootstrap client: {}", "Failed to start cloud pairing bootstrap: {}",
             "Relay bootstrap request failed", "Failed to parse relay bootstrap response: {}"});
}

std::expected<RelayBootstrapStatusResponse, std::string> RelayBootstrapApi::fetch_bootstrap_status(
    std::string_view api_base_url, std::string_view session_id, std::string_view device_id,
    std::chrono::milliseconds timeout) {
  // Ids are encoded so a stored value cannot reshape the path or the query.
  RelayRequest http{fmt::format("{}/api/v1/robot/bootstrap/{}?device_id={}", api_base_url,
                                percent_encode(session_id), percent_encode(device_id)),
                    timeout, std::nullopt, std::nullopt};
  return json_exchange<RelayBootstrapStatusResponse>(
      http, {"Failed to create relay bootstrap status client: {}", "Failed to fetch cloud pairing status: {}",
             "Relay bootstrap status request failed", "Failed to parse relay bootstrap status response: {}"});
}

RelayClaimCheck RelayBootstrapApi::validate_claimed_session(std::string_view api_base_url,
                                                            std::string_view device_auth_token,
                                                            std::chrono::milliseconds timeout) {
  // Judged by its status alone: whatever body comes with it is dropped, never held.
  RelayRequest http{std::string(api_base_url) + "/api/v1/robot/session/active", timeout, std::nullopt,
                    std::string(device_auth_token), HttpBodyUse::Never};
  auto reply = perform(http);
  if (!reply) {
    auto pattern = reply.error().client ? "Failed to create cloud pairing validation client: {}"
                                        : "Failed to validate claimed cloud pairing: {}";
    return {RelayClaimCheckOutcome::Failed, fmt::format(fmt::runtime(pattern), reply.error().text)};
  }
  // Only 401 and 403 count as a withdrawn claim. A 5xx tells nothing about the claim, so it is a
  // failure, as is getting no reply. Any other status confirms it: 200 does, and so does 404.
  if (reply->status == 401 || reply->status == 403) return {RelayClaimCheckOutcome::Revoked, {}};
  if (reply->status >= 500 && reply->status <= 599)
    return {RelayClaimCheckOutcome::Failed, "Cloud pairing validation returned " + status_text(reply->status)};
  return {RelayClaimCheckOutcome::Confirmed, {}};
}

std::optional<std::uint64_t> RelayBootstrapApi::time_ms_from_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto when = Timestamp::parse_rfc3339(*text);
  // Negative seconds must be turned away before the cast below, which would wrap them into a huge
  // unsigned number.
  if (!when || when->unix_seconds() < 0) return std::nullopt;
  // The part below a millisecond is cut off, not rounded: 1 s and 999,999,999 ns give 1000 + 999 =
  // 1999.
  return static_cast<std::uint64_t>(when->unix_seconds()) * 1000u + when->subsec_nanoseconds() / 1000000u;
}

std::string RelayBootstrapApi::error_text(const RelayPairingError& error) {
  return fmt::format("{} ({})", error.message, error.code);
}

std::string RelayBootstrapApi::status_text(long status) {
  auto phrase = HttpClient::reason_phrase(status);
  return phrase.empty() ? fmt::format("{} <unknown status code>", status) : fmt::format("{} {}", status, phrase);
}

std::string RelayBootstrapApi::http_error_text(std::string_view context, long status, std::string_view body) {
  std::string text = lossy_utf8(body);
  // An empty or all-blank body leaves just the context and status, without a dangling colon.
  if (blank(text)) return fmt::format("{} ({})", context, status_text(status));
  std::string collapsed;
  for (const auto& piece : split_unicode_whitespace(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += piece;
  }
  if (collapsed.size() > kBodyTextLimit) {
    // The cut must not split a UTF-8 character, so it moves back while the first dropped byte is a
    // continuation byte (10xxxxxx). With a three-byte character at bytes 299 to 301, the cut goes
    // from 300 to 299 and drops the character whole. Reading the byte at the cut is in range
    // because the text is longer than the limit.
    std::size_t cut = kBodyTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(collapsed[cut]) & 0xC0) == 0x80) --cut;
    collapsed.resize(cut);
    collapsed += "...";
  }
  return fmt::format("{} ({}): {}", context, status_text(status), collapsed);
}

std::string RelayBootstrapApi::percent_encode(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    // Works on unsigned bytes, so a non-ASCII character becomes one escape per byte: "a/é" gives
    // "a%2F%C3%A9". The ranges are spelled out to stay independent of the locale.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace studio
