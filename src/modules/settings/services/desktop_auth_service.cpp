/*
 * Posts a sign-in request to the studio of the environment now in effect and returns the status
 * and JSON it answers with. The settings file is read on each call, so a changed environment
 * applies to the next sign-in. The serialised password lives in one request object that is wiped
 * on every way out.
 */
#include "modules/settings/services/desktop_auth_service.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/settings/services/desktop_environment_service.hpp"
#include "modules/settings/services/settings_file.hpp"
#include "services/http/http_client.hpp"

namespace studio::DesktopStudioAuthService {

namespace {

// The sign-in reply is a small JSON record; a larger one is refused before it is held.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// Wipes the serialised request (it holds the password) when the call ends, whatever the path.
struct SecretRequest {
  HttpClientRequest http;
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  ~SecretRequest() {
    if (!http.body.empty()) OPENSSL_cleanse(http.body.data(), http.body.size());
  }
};

}  // namespace

std::expected<DesktopStudioProxyResponse, std::string> login_via_studio(const DesktopStudioLoginRequest& request) {
  return login_via_studio(request, kLoginTimeout);
}

std::expected<DesktopStudioProxyResponse, std::string> login_via_studio(const DesktopStudioLoginRequest& request,
                                                                        std::chrono::milliseconds timeout) {
  auto path = DesktopEnvironmentService::settings_file_path();
  if (!path) return std::unexpected(path.error());
  auto settings = DesktopEnvironmentService::get_settings_from_path(*path);
  if (!settings) return std::unexpected(settings.error());
  // The web address carries no trailing slash, so the path can be appended directly.
  std::string endpoint = fmt::format("{}/api/relay-auth/login", settings->studio_web_url);

  SecretRequest secret;
  // A reference, not a copy: a copied request would hold the password outside the object whose
  // destructor wipes it.
  auto& http = secret.http;
  http.method = "POST";
  http.url = endpoint;
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  http.body = to_json_text(write_json(request));
  http.carries_secret = true;
  http.timeouts.total = timeout;
  http.max_reply_bytes = kMaxReplyBytes;
  auto reply = HttpClient::send(http);
  if (!reply) {
    // The order tells how far the call got: the request could not be set up, no reply head
    // arrived, or the reply broke off while being read.
    const auto& failure = reply.error();
    if (failure.kind == HttpFailureKind::InvalidRequest)
      return std::unexpected(fmt::format("Failed to initialize Studio login client: {}", failure.cause));
    if (!failure.head_received)
      return std::unexpected(fmt::format("Failed to reach Studio login at {}: {}", endpoint, failure.cause));
    return std::unexpected(fmt::format("Failed to read Studio login response from {}: {}", endpoint, failure.cause));
  }
  const long status = reply->status;

  // Invalid bytes are replaced here instead of failing, so only the JSON parser decides whether
  // the reply is usable.
  std::string text = lossy_utf8(reply->body);
  // An empty or blank reply keeps this empty object: a 204 without a body gives status 204 and {}.
  DesktopStudioProxyResponse response{static_cast<std::uint16_t>(status), Json::object()};
  if (!blank(text)) {
    auto parsed = SettingsFile::parse(text);
    if (!parsed)
      return std::unexpected(
          fmt::format("Studio login returned invalid JSON from {} (HTTP {}): {}", endpoint, status, parsed.error()));
    response.body = std::move(*parsed);
  }
  return response;
}

}  // namespace studio::DesktopStudioAuthService
