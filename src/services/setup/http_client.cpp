/*
 * Performs blocking HTTP GET requests through libcurl, with a new handle for each request.
 * get_streamed configures and runs the transfer while on_body hands successful body data to the
 * caller's sink; get builds on it by collecting the chunks into a size-limited string. An HTTP
 * error status is not a failure at this level: it comes back as a normal result, so callers must
 * check the status themselves.
 */
#include "services/setup/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace studio {

namespace {

// State shared between get_streamed and on_body. The pointers borrow the caller's sink and
// request, which stay alive because curl_easy_perform returns only when the transfer is over.
struct Transfer {
  CURL* curl = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<void(std::optional<std::uint64_t>)>* on_content_length = nullptr;
  bool body_started = false;
  bool sink_failed = false;
};

// Curl calls this for successive pieces of the body. Returning a count other than the bytes
// offered makes curl abort the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return bytes;  // an error page is read and dropped
  // The length is announced once, before the first chunk reaches the sink. Curl reports -1 when
  // the server gave no length, which becomes nullopt.
  if (!transfer->body_started && transfer->on_content_length && *transfer->on_content_length) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*transfer->on_content_length)(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                               : std::nullopt);
  }
  transfer->body_started = true;
  if (!(*transfer->sink)(std::string_view(data, bytes))) {
    transfer->sink_failed = true;
    return 0;
  }
  return bytes;
}

// call_once makes concurrent first requests wait until the global setup has finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Gives "404 Not Found" for 404, but just "599" for a code the table lacks.
std::string HttpHead::status_text() const {
  auto reason = HttpClient::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::string HttpClient::reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Returns a head for any completed response, 404 included; HttpFailure means that the client could
// not be created, the transfer broke or the sink returned false.
std::expected<HttpHead, HttpFailure> HttpClient::get_streamed(const HttpRequest& request,
                                                             const std::function<bool(std::string_view)>& sink) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(HttpFailure{"failed to create HTTP client", false});
  Transfer transfer{curl, &sink, &request.on_content_length};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  // Less than one byte a second over the idle window counts as stalled.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Curl takes whole seconds here, so milliseconds are rounded up: 1500 becomes 2. The minimum of
  // 1 matters because 0 would switch the stall check off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>((request.timeouts.idle.count() + 999) / 1000)));
  // Without a total limit, a long download may run for as long as data keeps moving.
  if (request.timeouts.total)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total->count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Must be read before the handle is cleaned up. It stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    std::string cause = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') cause += std::string(": ") + error_buffer;
    // A 2xx status counts as started even if no chunk reached on_body, as when the connection
    // drops right after the headers.
    bool body_started = transfer.body_started || (status >= 200 && status <= 299);
    return std::unexpected(HttpFailure{std::move(cause), body_started});
  }
  return HttpHead{status};
}

// The request is taken by value so that a default total limit can be filled in. For a status
// outside 2xx the body comes back empty, since on_body drops it.
std::expected<HttpResponse, std::string> HttpClient::get(HttpRequest request) {
  if (!request.timeouts.total) request.timeouts.total = kDocumentTotalTimeout;
  std::string body;
  bool too_large = false;
  auto head = get_streamed(request, [&](std::string_view chunk) {
    // Checked before appending, so the body never grows past the limit; exactly the limit is still
    // accepted.
    if (body.size() + chunk.size() > kMaxDocumentBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  // Tested before head, because stopping the sink also makes the transfer fail, and curl's write
  // error would hide the real reason.
  if (too_large) return std::unexpected("response body exceeds " + std::to_string(kMaxDocumentBytes) + " bytes");
  if (!head) return std::unexpected(head.error().cause);
  HttpResponse response;
  response.status = head->status;
  response.body = std::move(body);
  return response;
}

}  // namespace studio
