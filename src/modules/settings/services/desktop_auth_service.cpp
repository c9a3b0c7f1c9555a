#include "modules/settings/services/desktop_auth_service.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/text.hpp"
#include "modules/settings/services/desktop_environment_service.hpp"
#include "modules/settings/services/settings_file.hpp"

namespace studio::DesktopStudioAuthService {

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Wipes the serialised request (it holds the password) when the call ends, whatever the path.
struct SecretText {
  std::string text;
  ~SecretText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

struct Exchange {
  std::string body;
  bool head_received = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  exchange->head_received = true;
  exchange->body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // The blank line ends the head.
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") static_cast<Exchange*>(user)->head_received = true;
  return size * count;
}

std::string curl_error(CURLcode code, const char* detail) {
  if (detail && *detail) return detail;
  return curl_easy_strerror(code);
}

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
  std::string endpoint = fmt::format("{}/api/relay-auth/login", settings->studio_web_url);

  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("Failed to initialize Studio login client: curl_easy_init failed"));
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (const char* header : {"Content-Type: application/json", "Accept: application/json"}) {
    curl_slist* grown = curl_slist_append(headers.get(), header);
    if (!grown) return std::unexpected(std::string("Failed to initialize Studio login client: out of memory"));
    headers.release();
    headers.reset(grown);
  }

  SecretText body{to_json_text(write_json(request))};
  Exchange exchange;
  char detail[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.text.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string why = curl_error(rc, detail);
    if (!exchange.head_received) return std::unexpected(fmt::format("Failed to reach Studio login at {}: {}", endpoint, why));
    return std::unexpected(fmt::format("Failed to read Studio login response from {}: {}", endpoint, why));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  std::string text = lossy_utf8(exchange.body);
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
