#include "modules/control/services/kiosk_control/relay_bootstrap_api.hpp"

#include <curl/curl.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "database/timestamp.hpp"

namespace studio {
namespace {

constexpr std::size_t kBodyTextLimit = 300;

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string url;
  std::chrono::milliseconds timeout;
  std::optional<std::string> post_body;  // JSON
  std::optional<std::string> bearer_token;
  bool read_body = true;
};

// The first step's and the second step's failures are told apart so each exchange can put
// its own words around them.
struct HttpFailure {
  bool client = false;
  std::string text;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  if (user) static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class CurlHandle {
 public:
  CurlHandle() {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~CurlHandle() {
    if (handle_) curl_easy_cleanup(handle_);
    if (headers_) curl_slist_free_all(headers_);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  CURL* get() const { return handle_; }
  void add_header(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }
  curl_slist* headers() const { return headers_; }

 private:
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
};

std::expected<HttpReply, HttpFailure> perform(const HttpRequest& request) {
  CurlHandle curl;
  if (!curl.get()) return std::unexpected(HttpFailure{true, "failed to initialise the HTTP client"});
  CURL* c = curl.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  HttpReply reply;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would carry the device token (or the device id) to wherever the reply points.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, request.read_body ? &reply.body : nullptr);
  if (request.post_body) {
    curl.add_header("Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.post_body->size()));
  }
  if (request.bearer_token) curl.add_header("Authorization: Bearer " + *request.bearer_token);
  if (curl.headers()) curl_easy_setopt(c, CURLOPT_HTTPHEADER, curl.headers());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return std::unexpected(HttpFailure{false, lossy_utf8(text)});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

struct ExchangeTexts {
  std::string_view client;
  std::string_view send;
  std::string_view context;
  std::string_view parse;
};

template <class Reply>
std::expected<Reply, std::string> json_exchange(const HttpRequest& request, const ExchangeTexts& texts) {
  auto reply = perform(request);
  if (!reply)
    return std::unexpected(fmt::format(fmt::runtime(reply.error().client ? texts.client : texts.send),
                                       reply.error().text));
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
  HttpRequest http{std::string(api_base_url) + "/api/v1/robot/bootstrap/start", timeout,
                   to_json_text(write_json(request)), std::nullopt, true};
  return json_exchange<RelayBootstrapStartResponse>(
      http, {"Failed to create relay bootstrap client: {}", "Failed to start cloud pairing bootstrap: {}",
             "Relay bootstrap request failed", "Failed to parse relay bootstrap response: {}"});
}

std::expected<RelayBootstrapStatusResponse, std::string> RelayBootstrapApi::fetch_bootstrap_status(
    std::string_view api_base_url, std::string_view session_id, std::string_view device_id,
    std::chrono::milliseconds timeout) {
  // Ids are encoded so a stored value cannot reshape the path or the query.
  HttpRequest http{fmt::format("{}/api/v1/robot/bootstrap/{}?device_id={}", api_base_url, percent_encode(session_id),
                               percent_encode(device_id)),
                   timeout, std::nullopt, std::nullopt, true};
  return json_exchange<RelayBootstrapStatusResponse>(
      http, {"Failed to create relay bootstrap status client: {}", "Failed to fetch cloud pairing status: {}",
             "Relay bootstrap status request failed", "Failed to parse relay bootstrap status response: {}"});
}

RelayClaimCheck RelayBootstrapApi::validate_claimed_session(std::string_view api_base_url,
                                                            std::string_view device_auth_token,
                                                            std::chrono::milliseconds timeout) {
  HttpRequest http{std::string(api_base_url) + "/api/v1/robot/session/active", timeout, std::nullopt,
                   std::string(device_auth_token), false};
  auto reply = perform(http);
  if (!reply) {
    auto pattern = reply.error().client ? "Failed to create cloud pairing validation client: {}"
                                        : "Failed to validate claimed cloud pairing: {}";
    return {RelayClaimCheckOutcome::Failed, fmt::format(fmt::runtime(pattern), reply.error().text)};
  }
  if (reply->status == 401 || reply->status == 403) return {RelayClaimCheckOutcome::Revoked, {}};
  if (reply->status >= 500 && reply->status <= 599)
    return {RelayClaimCheckOutcome::Failed, "Cloud pairing validation returned " + status_text(reply->status)};
  return {RelayClaimCheckOutcome::Confirmed, {}};
}

std::optional<std::uint64_t> RelayBootstrapApi::time_ms_from_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto when = Timestamp::parse_rfc3339(*text);
  if (!when || when->unix_seconds() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(when->unix_seconds()) * 1000u + when->subsec_nanoseconds() / 1000000u;
}

std::string RelayBootstrapApi::error_text(const RelayPairingError& error) {
  return fmt::format("{} ({})", error.message, error.code);
}

std::string RelayBootstrapApi::status_text(long status) {
  static const std::vector<std::pair<long, std::string_view>> kPhrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

std::string RelayBootstrapApi::http_error_text(std::string_view context, long status, std::string_view body) {
  std::string text = lossy_utf8(body);
  if (blank(text)) return fmt::format("{} ({})", context, status_text(status));
  std::string collapsed;
  for (const auto& piece : split_unicode_whitespace(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += piece;
  }
  if (collapsed.size() > kBodyTextLimit) {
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
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace studio
