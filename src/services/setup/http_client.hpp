#pragma once
// Blocking HTTP GET over libcurl for the setup services: archives, checksum files, manifests
// and tag listings. Plain http and https only (also for redirects, which are followed: no
// request here carries a credential), TLS from the system's certificate store.
//
// Time-outs: 30 s to connect, and a transfer that receives nothing for 30 s is given up
// (the idle limit), so a long download goes on while data arrives but a stalled server never
// holds a command for ever. Small documents also have a total limit and a size limit.
//
//   auto response = HttpClient::get({.url = address, .headers = {"User-Agent: x"}});
//   if (!response) ...;                       // transport failure: response.error() is the cause
//   if (!response->success()) ... response->status_text() ...;   // "404 Not Found"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

struct HttpTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds idle{30000};
  std::optional<std::chrono::milliseconds> total;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  HttpTimeouts timeouts;
  // Told once, before the first body byte of a 2xx answer: the announced length, if any.
  std::function<void(std::optional<std::uint64_t>)> on_content_length;
};

struct HttpHead {
  long status = 0;
  bool success() const { return status >= 200 && status <= 299; }
  // The code with its canonical reason phrase: "404 Not Found".
  std::string status_text() const;
};

struct HttpResponse : HttpHead {
  std::string body;
};

struct HttpFailure {
  std::string cause;
  bool body_started = false;  // the failure came after a 2xx answer began its body
};

namespace HttpClient {

// Limits of the small documents read whole (checksums, manifests, tag listings).
inline constexpr std::size_t kMaxDocumentBytes = 16u * 1024u * 1024u;
inline constexpr std::chrono::milliseconds kDocumentTotalTimeout{120000};

// The body is kept whole (up to kMaxDocumentBytes); a total time-out is added when the
// request has none.
std::expected<HttpResponse, std::string> get(HttpRequest request);

// The body of a 2xx answer goes to `sink` as it arrives; other answers' bodies are dropped.
// `sink` returns false to abort (its own failure, which the caller knows).
std::expected<HttpHead, HttpFailure> get_streamed(const HttpRequest& request,
                                                  const std::function<bool(std::string_view)>& sink);

std::string reason_phrase(long status);

}  // namespace HttpClient
}  // namespace studio
