/*
 * Sends HTTP requests through libcurl and collects the answer in memory. `make_curl_client` sets
 * the library up once and gives each client a handle of its own; `send` checks the headers,
 * configures the handle afresh, runs the transfer and lets two callbacks fill the response. An
 * error means that no complete answer arrived, whereas an HTTP status such as 404 is an ordinary
 * response for the caller to judge.
 */
#include "modules/dataset_sync/services/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "common/text.hpp"

namespace studio {

// Header names are compared without regard to case. When a name occurs more than once the first
// value received wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string wanted = ascii_lowercase(name);
  for (const auto& [n, v] : headers)
    if (ascii_lowercase(n) == wanted) return v;
  return std::nullopt;
}

// Accepts the token characters HTTP allows in a name, so spaces, colons and non-ASCII bytes are
// refused.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Line breaks are refused because they would end the header and begin another. Tab, bytes from
// 0x80 up and an empty value pass.
bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// 404 gives "404 Not Found"; a code without an entry, such as 599, gives just "599".
std::string status_text(int status) {
  static constexpr std::pair<int, const char*> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return std::to_string(status);
}

namespace {

// May be called several times for one body, so it appends. Returning any other count than the one
// received would make curl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * count);
  // A new status line starts a new header block (only the last response counts).
  if (line.starts_with("HTTP/")) headers->clear();
  // The status line and the blank line that ends the block normally have no colon and are passed
  // over. "ETag: abc\r\n" is stored as "ETag" and "abc".
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
      value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// Owns its curl handle. A handle serves one transfer at a time, so a client must not be used by
// two threads at once.
class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient(CURL* curl, std::chrono::seconds timeout, CurlClientOptions options)
      : curl_(curl), timeout_(timeout), options_(std::move(options)) {}
  ~CurlHttpClient() override { curl_easy_cleanup(curl_); }

  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    for (const auto& [name, value] : request.headers) {
      if (!is_valid_header_name(name)) return std::unexpected(fmt::format("invalid HTTP header name {}", debug_quoted(name)));
      if (!is_valid_header_value(value))
        return std::unexpected(fmt::format("invalid HTTP header value for {}", debug_quoted(name)));
    }
    CURL* c = curl_;
    // Clears the options of the previous request, whose pointers refer to data that may be gone.
    // Open connections survive the reset and can be reused.
    curl_easy_reset(c);
    HttpResponse response;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    // A redirect is returned as the response itself, so the request's headers and body are not
    // sent on to another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which would affect the whole process when
    // requests run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Bounds the whole transfer, connecting included; for curl, zero means no limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // POST makes curl send the body; the custom request above only replaces the method word.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the body, so `request` must stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
    if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_slist* resolve = nullptr;
    for (const auto& entry : options_.resolve) resolve = curl_slist_append(resolve, entry.c_str());
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);

    // Only the headers asked for: curl's own form content type and "Expect" are taken out.
    bool has_content_type = false;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      if (ascii_lowercase(name) == "content-type") has_content_type = true;
      // curl reads "Name:" with nothing after it as an order to drop the header; "Name;" is its
      // form for sending one with an empty value.
      headers = curl_slist_append(headers, value.empty() ? (name + ";").c_str() : (name + ": " + value).c_str());
    }
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Both lists are freed only after the transfer, because curl reads them while it runs, and
    // before the error return, so neither path leaks them.
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    // The error buffer holds the more detailed text but can stay empty; the general text for the
    // code then stands in.
    if (rc != CURLE_OK) return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    response.status = static_cast<int>(status);
    return response;
  }

 private:
  CURL* curl_;
  std::chrono::seconds timeout_;
  CurlClientOptions options_;
};

}  // namespace

std::expected<std::unique_ptr<HttpClient>, std::string> make_curl_client(std::chrono::seconds timeout,
                                                                         const CurlClientOptions& options) {
  static std::once_flag init;
  // Global set-up must come before the first handle; `call_once` makes simultaneous first callers
  // wait until it is done.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("the HTTP client could not be created"));
  return std::make_unique<CurlHttpClient>(curl, timeout, options);
}

}  // namespace studio
