#pragma once
// The program's one HTTP client: every outbound request goes through `HttpClient::send` (reply
// kept whole, small) or `HttpClient::send_streamed` (reply handed to a sink as it arrives), so
// the rules that keep a stalled or hostile peer harmless hold for every caller:
//
// - time-outs: to connect, for the whole exchange, and an idle limit (under one byte a second
//   over the window counts as stalled); downloads also a low-speed limit, so a trickle that
//   would take days ends too;
// - a reply cap: a reply larger than `max_reply_bytes` ends the transfer with
//   `HttpFailureKind::ReplyTooLarge`, before it is held in memory; a body the caller does not
//   read (`read_body`) is drained and dropped, never counted against the cap;
// - redirects: none unless asked for; never while the request carries a secret; never from
//   https to http; at most kMaxRedirects; only http and https, ever;
// - TLS from the system's certificate store, or a CA file the tests inject;
// - cancellation: a stop token checked while the transfer runs (a user's cancel), and the
//   program's quit (`QuitWatch`) for every request, reported as `HttpFailureKind::Cancelled`;
//   a name lookup under way is left behind, not waited for.
//
// The caller keeps its own words: a failure carries its kind, the transport's cause ("Timeout
// was reached", the TLS error) and how far the exchange came, and the caller wraps the cause
// in its own message.
//
//   auto reply = HttpClient::send({.method = "POST", .url = url, .body = json, .carries_secret = true});
//   if (!reply) return std::unexpected("Failed to reach the API: " + reply.error().cause);
//   if (!reply->success()) ... reply->status_text() ...;   // "404 Not Found"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// A body arriving slower than `bytes_per_second` on average over a whole `window`.
struct HttpLowSpeed {
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
};

struct HttpTimeouts {
  std::chrono::milliseconds connect{30000};
  // The whole exchange; none for downloads, which are held to the idle and low-speed limits.
  std::optional<std::chrono::milliseconds> total{};
  std::chrono::milliseconds idle{30000};
  // Counted from the reply's head on; a transfer this slow fails as timed out.
  std::optional<HttpLowSpeed> low_speed{};
};

// Whose body the caller reads. One not read is drained as it arrives and dropped.
enum class HttpBodyUse {
  Always,
  OnSuccess,  // only a 2xx reply's: the others are judged by their status
  Never,      // judged by status and headers alone
};

// Trust and name resolution. The program uses the defaults (the system's store and resolver);
// tests and developer tools set them to reach loopback stand-ins under a test CA.
struct HttpTlsOptions {
  std::optional<std::string> ca_file;
  std::vector<std::string> resolve;  // "host:port:address" entries
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaderList headers{};  // "Name", "value"; only these are sent (no Expect, no form type)
  std::string body{};      // sent for any method but GET and HEAD
  // A password, token or device id travels with the request: no redirect is followed.
  bool carries_secret = false;
  bool follow_redirects = false;
  bool https_only = false;
  HttpTimeouts timeouts{};
  std::size_t max_reply_bytes = 1024 * 1024;
  HttpBodyUse read_body = HttpBodyUse::Always;
  HttpTlsOptions tls{};
  std::stop_token cancel{};
  // Told once, before the first body byte of a 2xx reply: the announced length, if any.
  std::function<void(std::optional<std::uint64_t>)> on_content_length{};
  // Bytes of the body received so far, and the announced total when known.
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress{};
};

struct HttpReplyHead {
  int status = 0;
  HttpHeaderList headers;  // of the last reply, names as received
  bool success() const { return status >= 200 && status <= 299; }
  // The code with its canonical reason phrase: "404 Not Found" (the number alone when unknown).
  std::string status_text() const;
  // The first value of a header, its name compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply : HttpReplyHead {
  std::string body;
};

enum class HttpFailureKind {
  InvalidRequest,   // a header that cannot be sent, a client that could not be made
  Transport,        // connection, TLS, a reply that is not HTTP
  TimedOut,         // the connect or total time ran out, or the body stalled or trickled past its limit
  RedirectRefused,  // the policy forbade following the reply's redirect
  ReplyTooLarge,
  Cancelled,
  SinkStopped,      // the caller's sink asked to stop (its own failure, which it knows)
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Transport;
  std::string cause;
  bool head_received = false;  // a reply's head had arrived when the failure came
  bool body_started = false;   // after a 2xx reply began its body
};

namespace HttpClient {

inline constexpr long kMaxRedirects = 5;
inline constexpr std::size_t kUnlimitedReply = static_cast<std::size_t>(-1);
// Small documents read whole (manifests, checksums, tag listings) and files streamed to disk.
inline constexpr std::size_t kMaxDocumentBytes = 16u * 1024u * 1024u;
inline constexpr std::chrono::milliseconds kDocumentTotalTimeout{120000};
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{4} * 1024u * 1024u * 1024u;
// Under 1 KiB a second for a whole minute: no download of ours would end in a sane time.
inline constexpr HttpLowSpeed kDownloadLowSpeed{1024, std::chrono::milliseconds(60000)};

// A GET of a public document: redirects followed within the policy, the document limits; only
// a 2xx reply's body is read.
HttpClientRequest document_request(std::string url, HttpHeaderList headers = {});
// A GET of a public file streamed to disk: redirects followed, no total time; held to the idle
// limit and to `kDownloadLowSpeed` unless `timeouts` names another low speed.
HttpClientRequest download_request(std::string url, HttpTimeouts timeouts = {});

// The body is kept whole, up to the request's cap.
std::expected<HttpReply, HttpFailure> send(const HttpClientRequest& request);

// The body of a 2xx reply goes to `sink` as it arrives (counted against the cap); other
// replies' bodies are kept (up to 64 KiB) for the caller's message. `sink` returns false to stop.
std::expected<HttpReply, HttpFailure> send_streamed(const HttpClientRequest& request,
                                                    const std::function<bool(std::string_view)>& sink);

// While one lives, every request, in flight or yet to come, also ends as cancelled once
// `quit` is stopped: the program's quit is held by no request, whatever the name server or the
// peer does, and whichever token the caller gave.
class QuitWatch {
 public:
  explicit QuitWatch(std::stop_token quit);
  ~QuitWatch();
  QuitWatch(const QuitWatch&) = delete;
  QuitWatch& operator=(const QuitWatch&) = delete;

 private:
  std::stop_token quit_;
};

// "404 Not Found", "599 <unknown status code>" style phrases live with the callers; this is
// the plain one: the reason phrase, empty when unknown.
std::string reason_phrase(long status);

}  // namespace HttpClient

// A URL as the client reads it, so a host checked is the host connected to.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

enum class UrlParseError { Malformed, NoHost, BadPort, BadIpv6, BadHostname, BadScheme, Other };

struct UrlParseFailure {
  UrlParseError error = UrlParseError::Other;
  std::string text;  // the parser's own words
};

// Any scheme is accepted; the caller decides which it allows.
std::expected<ParsedUrl, UrlParseFailure> parse_url(const std::string& text);

}  // namespace studio
