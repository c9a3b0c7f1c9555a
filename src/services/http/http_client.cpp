/*
 * Sends HTTP requests through libcurl and turns each outcome into a reply or a typed failure.
 * Plain and streamed sends share exchange, which checks headers and stop requests and then runs
 * perform once per redirect hop. During a hop curl calls back into on_header, on_body and
 * on_transfer_info, which record what they see in one Transfer; when they stop curl, the flags
 * they set tell perform which failure to report. Requests share the list of watched quit tokens,
 * guarded by a mutex. parse_url stands apart and makes no connection.
 */
#include "services/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/text.hpp"

namespace studio {
namespace {

// How much of an error page a streamed request keeps.
constexpr std::size_t kKeptErrorBodyBytes = 64 * 1024;

// Concurrent first requests wait here for a single initialisation, which has to be finished before
// an easy handle is created.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

void append(CurlList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  // On failure curl leaves the old list untouched, so it stays owned. On success `grown` is the
  // same list with a line added; ownership is released first because reset would otherwise free
  // the very nodes it is about to hold.
  if (!grown) return;
  (void)list.release();
  list.reset(grown);
}

// The characters HTTP allows in a header name. Colon, space and line breaks are not among them, so
// a name can't end early or begin another line.
bool is_token_character(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// The unsigned cast lets bytes from 0x80 up pass instead of comparing as negative. Carriage
// return, line feed and the other control characters except tab are refused, which keeps a value
// on its one line.
bool is_header_value_character(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// Returns the message for the first bad header, or nullopt when all can be sent. For a bad value
// the text gives only the header's name, which keeps the value out of error messages.
std::optional<std::string> invalid_header(const HttpHeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_character))
      return fmt::format("invalid HTTP header name {}", debug_quoted(name));
    if (!std::all_of(value.begin(), value.end(), is_header_value_character))
      return fmt::format("invalid HTTP header value for {}", debug_quoted(name));
  }
  return std::nullopt;
}

// The quits of the live watches; a request looks at them as it starts.
std::mutex quits_mutex;
// Hands out a reference without locking, so callers must hold quits_mutex for as long as they use
// it.
std::vector<std::stop_token>& watched_quits() {
  static std::vector<std::stop_token> quits;
  return quits;
}

// Returns a copy, so a running transfer can poll the tokens without the lock. A watch created
// later goes unseen by that hop, and one destroyed meanwhile is still honoured.
std::vector<std::stop_token> current_quits() {
  std::lock_guard lock(quits_mutex);
  return watched_quits();
}

bool any_stopped(const std::vector<std::stop_token>& quits) {
  return std::any_of(quits.begin(), quits.end(), [](const std::stop_token& t) { return t.stop_requested(); });
}

// What perform and curl's callbacks share during one hop. curl holds its address as user data, so
// it must stay in place until the transfer ends. `request` and `sink` are borrowed.
struct Transfer {
  CURL* curl = nullptr;
  const HttpClientRequest* request = nullptr;
  std::vector<std::stop_token> quits;
  const std::function<bool(std::string_view)>* sink = nullptr;  // null: keep the body whole
  HttpReply reply;
  // Body bytes accepted so far. Drained bodies and the error pages kept by streamed requests are
  // not counted.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  // How far the exchange got; failure copies this and `body_started` for the caller. The latter is
  // set by a 2xx body only.
  bool head_received = false;
  bool body_started = false;
  bool too_large = false;
  bool sink_stopped = false;
  bool too_slow = false;
  // The low-speed window under way: when it began and the bytes received by then.
  std::optional<std::chrono::steady_clock::time_point> window_start;
  curl_off_t window_bytes = 0;
};

bool body_is_read(const HttpClientRequest& request, bool success) {
  return request.read_body == HttpBodyUse::Always || (request.read_body == HttpBodyUse::OnSuccess && success);
}

// Stays 0 while no status line has arrived, which counts neither as success nor as a redirect.
long current_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // curl passes one whole header line per call, without a terminating null, so the length must
  // come from the two counts.
  std::string_view line(data, size * count);
  // A new status line starts a new head (an interim 100 reply, a proxy's answer).
  if (line.starts_with("HTTP/")) {
    transfer->reply.headers.clear();
    transfer->head_received = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer->head_received = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Whitespace and the line end are cut from both sides: "Server:  demo \r\n" is stored as
    // "Server" and "demo". A repeated header gets an entry of its own each time.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
      value.remove_suffix(1);
    transfer->reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Lines that match no branch are accepted too, since any count other than the full one would
  // make curl abort.
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  transfer->head_received = true;
  const long status = current_status(transfer->curl);
  const bool success = status >= 200 && status <= 299;
  const auto& request = *transfer->request;
  // Drained, not held: a body nobody reads is no reason to fail, and the time-outs bound it.
  if (!body_is_read(request, success)) return bytes;
  if (!success && transfer->sink) {
    // An error page is kept for the caller's message, and no more of it than that.
    auto room = kKeptErrorBodyBytes - std::min(kKeptErrorBodyBytes, transfer->reply.body.size());
    // With 60 KiB held and 10 KiB arriving, 4 KiB are added. The full count is returned even so,
    // which lets curl carry on to the end of the page.
    transfer->reply.body.append(data, std::min(room, bytes));
    return bytes;
  }
  // Done once, when the first part of a 2xx body arrives: an announced length over the cap is
  // refused before a single byte reaches the sink. curl leaves -1 when the length is unknown.
  if (!transfer->body_started && success) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) transfer->announced = static_cast<std::uint64_t>(length);
    if (transfer->announced && *transfer->announced > request.max_reply_bytes) {
      transfer->too_large = true;
      return 0;
    }
    if (request.on_content_length) request.on_content_length(transfer->announced);
  }
  transfer->body_started = transfer->body_started || success;
  // A length need not be announced, so the running count is held to the cap as well, before the
  // bytes are passed on. With a cap of 100 and 90 received, a chunk of 10 is taken and one of 11
  // fails.
  if (transfer->received + bytes > request.max_reply_bytes) {
    transfer->too_large = true;
    return 0;
  }
  transfer->received += bytes;
  if (transfer->sink) {
    // Accepting fewer bytes than were offered makes curl stop with a write error, which says
    // nothing of the cause; the flag lets perform tell a stopped reader from an oversized reply.
    if (!(*transfer->sink)(std::string_view(data, bytes))) {
      transfer->sink_stopped = true;
      return 0;
    }
  } else {
    transfer->reply.body.append(data, bytes);
  }
  if (success && request.on_progress) request.on_progress(transfer->received, transfer->announced);
  return bytes;
}

// Called at least once a second, also while nothing arrives: where a cancel and a trickle are
// seen. curl keeps a single low-speed limit, which the idle limit already holds.
int on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto& request = *transfer->request;
  // Any result but 0 makes curl abort. perform takes that for a cancel unless `too_slow` is set.
  if (request.cancel.stop_requested() || any_stopped(transfer->quits)) return 1;
  const auto& slow = request.timeouts.low_speed;
  // No window opens before the head is in, so the time a server takes to answer is not held
  // against its transfer speed.
  if (!slow || !transfer->head_received) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (!transfer->window_start) {
    transfer->window_start = now;
    transfer->window_bytes = received;
    return 0;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *transfer->window_start);
  if (elapsed < slow->window) return 0;
  // Scaled to the time that really passed, as the calls don't land exactly on the window's end: at
  // 1000 bytes a second and 10500 ms elapsed, 10500 bytes are wanted.
  const auto wanted = static_cast<double>(slow->bytes_per_second) * static_cast<double>(elapsed.count()) / 1000.0;
  if (static_cast<double>(received - transfer->window_bytes) < wanted) {
    transfer->too_slow = true;
    return 1;
  }
  // The next window starts from zero, so an early burst can't make up for a later stall.
  transfer->window_start = now;
  transfer->window_bytes = received;
  return 0;
}

// Other 3xx codes, such as 304, are ordinary replies and go back to the caller.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lowercase_scheme_of(const std::string& url) {
  auto colon = url.find(':');
  return colon == std::string::npos ? std::string() : ascii_lowercase(url.substr(0, colon));
}

// Reads the progress flags at the moment of the call, so a flag that needs correcting must be set
// beforehand.
HttpFailure failure(HttpFailureKind kind, std::string cause, const Transfer& transfer) {
  return HttpFailure{kind, std::move(cause), transfer.head_received, transfer.body_started};
}

using Clock = std::chrono::steady_clock;

struct Hop {
  HttpReply reply;
  std::optional<std::string> location;  // of a redirect, resolved against the hop's URL
};

// One hop: the request as asked, to `url`, with what is left of the total time.
std::expected<Hop, HttpFailure> perform(const HttpClientRequest& request, const std::string& url,
                                              const std::string& method, bool with_body,
                                              std::optional<Clock::time_point> deadline,
                                              const std::function<bool(std::string_view)>* sink) {
  Transfer transfer;
  transfer.request = &request;
  // Taken anew for each hop, so a watch that starts during a redirect chain is seen from the next
  // hop on.
  transfer.quits = current_quits();
  transfer.sink = sink;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(failure(HttpFailureKind::InvalidRequest, "failed to create HTTP client", transfer));
  CURL* c = handle.get();
  transfer.curl = c;
  // Starts out zeroed, so an empty buffer afterwards means curl left no detail and the general
  // text for the code is used.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Limits the URL of this hop; curl refuses any other scheme, such as file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  // Redirects are followed here, one hop at a time, where the policy can see each.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs; they act on the whole process and don't suit
  // requests made from several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A cancelled request must not wait for a name server that never answers: the lookup
  // thread is left to finish on its own instead of being joined.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  // The idle limit: less than one byte a second for the given time. curl counts that time in whole
  // seconds, so 1500 ms is rounded up to 2, and the floor of 1 matters because 0 would switch the
  // check off.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>((request.timeouts.idle.count() + 999) / 1000)));
  if (deadline) {
    // The deadline may already have passed between hops, leaving zero or less. To curl a time-out
    // of 0 means no limit, so at least 1 ms is set and the hop runs into its time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left)));
  }
  // curl would hold any reply's announced length to the cap; a body not read is not held.
  if (request.max_reply_bytes != HttpClient::kUnlimitedReply && request.read_body == HttpBodyUse::Always)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes));
  if (request.tls.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.tls.ca_file->c_str());
  // curl keeps only a pointer to this list and to the header list below, so both must live until
  // the transfer is over.
  CurlList resolve;
  for (const auto& entry : request.tls.resolve) append(resolve, entry);
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());

  // Changing only the method's name to HEAD would leave curl waiting for a body that never comes;
  // NOBODY tells it not to expect one.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied, so the request must outlive the transfer. Its size is given
    // separately, so it may contain null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // POST mode supplies the body, and the custom word then replaces only the method's name, as
    // for PUT or PATCH.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Only the headers asked for: curl's own form content type and "Expect" are taken out.
  CurlList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii_lowercase(name) == "content-type") has_content_type = true;
    // To curl "Name;" means a header with an empty value, whereas "Name:" would remove the header.
    append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  if (with_body && !has_content_type) append(headers, "Content-Type:");
  append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // curl calls on_transfer_info only with progress turned on; without this line neither a cancel
  // nor a slow transfer would be noticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  CURLcode rc = curl_easy_perform(c);
  transfer.reply.status = static_cast<int>(current_status(c));
  // The flags are examined before `rc`, because a stop made by a callback shows there only as a
  // general write error or abort.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    transfer.head_received = true;  // an announced length over the cap ends the head early
    return std::unexpected(failure(HttpFailureKind::ReplyTooLarge,
                                   fmt::format("response body exceeds {} bytes", request.max_reply_bytes), transfer));
  }
  if (transfer.sink_stopped) return std::unexpected(failure(HttpFailureKind::SinkStopped, "stopped by the reader", transfer));
  if (transfer.too_slow) {
    const auto& slow = *request.timeouts.low_speed;
    return std::unexpected(failure(HttpFailureKind::TimedOut,
                                   fmt::format("transfer slower than {} bytes a second for {} ms",
                                               slow.bytes_per_second, slow.window.count()),
                                   transfer));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(failure(HttpFailureKind::Cancelled, "request cancelled", transfer));
  if (rc != CURLE_OK) {
    // curl uses one code for the connect, idle and total limits, so all three become TimedOut.
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? HttpFailureKind::TimedOut : HttpFailureKind::Transport;
    return std::unexpected(failure(kind, error[0] ? std::string(error) : curl_easy_strerror(rc), transfer));
  }
  Hop hop{std::move(transfer.reply), std::nullopt};
  // This is the address curl itself would have gone to, absolute even when the header was
  // relative. The text belongs to the handle, so it is copied into the hop before the handle is
  // freed.
  char* location = nullptr;
  if (is_redirect(hop.reply.status) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    hop.location = location;
  return hop;
}

// Runs hop after hop until a reply is not a redirect to follow. A hop that fails ends the
// exchange, and nothing is retried.
std::expected<HttpReply, HttpFailure> exchange(const HttpClientRequest& request,
                                               const std::function<bool(std::string_view)>* sink) {
  init_curl_once();
  if (auto bad = invalid_header(request.headers))
    return std::unexpected(HttpFailure{HttpFailureKind::InvalidRequest, *bad, false, false});
  if (request.cancel.stop_requested() || any_stopped(current_quits()))
    return std::unexpected(HttpFailure{HttpFailureKind::Cancelled, "request cancelled", false, false});
  // Fixed once for the whole chain: with a total of 30 seconds and 12 spent on the first hop, the
  // second has 18 left.
  std::optional<Clock::time_point> deadline;
  if (request.timeouts.total) deadline = Clock::now() + *request.timeouts.total;

  std::string url = request.url;
  std::string method = request.method;
  // Every other method is sent with a body, even an empty one.
  bool with_body = method != "GET" && method != "HEAD";
  // A request marked as carrying a secret gets the 3xx reply itself, so its headers are not sent
  // on to another address.
  const bool follow = request.follow_redirects && !request.carries_secret;
  for (long hop = 0;; ++hop) {
    auto reply = perform(request, url, method, with_body, deadline, sink);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!follow || !is_redirect(reply->reply.status)) return std::move(reply->reply);
    const auto& next = reply->location;
    if (!next) return std::unexpected(HttpFailure{HttpFailureKind::RedirectRefused, "redirect without a location", true, false});
    // With a limit of 3, hops 0 to 3 may run and a redirect answered by hop 3 is refused.
    if (hop + 1 > HttpClient::kMaxRedirects)
      return std::unexpected(HttpFailure{HttpFailureKind::RedirectRefused,
                                         fmt::format("Maximum ({}) redirects followed", HttpClient::kMaxRedirects), true,
                                         false});
    const std::string from = lowercase_scheme_of(url), to = lowercase_scheme_of(*next);
    // https may be reached from either scheme, http only from http and only without `https_only`.
    // Stepping down from https, or to any other scheme, ends the exchange.
    if (to != "https" && (to != "http" || from == "https" || request.https_only))
      return std::unexpected(HttpFailure{HttpFailureKind::RedirectRefused,
                                         fmt::format("redirect from {} to {} refused", from, to.empty() ? "?" : to), true,
                                         false});
    // As browsers do: a 303, or a 301/302 after a POST, is fetched with GET.
    const int status = reply->reply.status;
    // Other redirects repeat the method and body unchanged: a 307 or 308, but also a 302 after a
    // PUT. HEAD stays HEAD even on a 303, since GET would fetch a body nobody asked for.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      with_body = false;
    }
    url = *next;
  }
}

}  // namespace

// Registers the token for as long as the watch lives, and keeps a copy so the destructor can find
// the entry again. Hops that start in that time are cancelled once the token is stopped.
HttpClient::QuitWatch::QuitWatch(std::stop_token quit) : quit_(std::move(quit)) {
  std::lock_guard lock(quits_mutex);
  watched_quits().push_back(quit_);
}

HttpClient::QuitWatch::~QuitWatch() {
  std::lock_guard lock(quits_mutex);
  auto& quits = watched_quits();
  // Tokens of one source compare equal: one of them goes, the others' watches keep theirs.
  if (auto it = std::find(quits.begin(), quits.end(), quit_); it != quits.end()) quits.erase(it);
}

// 404 gives "404 Not Found"; a code outside the table, such as 299, gives the bare number.
std::string HttpReplyHead::status_text() const {
  auto reason = HttpClient::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Names compare without regard to case. Of repeated headers the first is returned; the others can
// be reached only through `headers`.
std::optional<std::string> HttpReplyHead::header(std::string_view name) const {
  std::string wanted = ascii_lowercase(name);
  for (const auto& [n, v] : headers)
    if (ascii_lowercase(n) == wanted) return v;
  return std::nullopt;
}

// Without a sink, on_body collects the body in the reply.
std::expected<HttpReply, HttpFailure> HttpClient::send(const HttpClientRequest& request) {
  return exchange(request, nullptr);
}

// The sink runs on the calling thread during the transfer, and its returning false ends the
// request with SinkStopped. It receives 2xx bodies only, so the page of a redirect or an error
// never mixes with the wanted data.
std::expected<HttpReply, HttpFailure> HttpClient::send_streamed(const HttpClientRequest& request,
                                                                const std::function<bool(std::string_view)>& sink) {
  return exchange(request, &sink);
}

// As the body is read on success only, an error reply comes back with its status and headers but
// an empty body.
HttpClientRequest HttpClient::document_request(std::string url, HttpHeaderList headers) {
  HttpClientRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.follow_redirects = true;
  request.timeouts.total = kDocumentTotalTimeout;
  request.max_reply_bytes = kMaxDocumentBytes;
  request.read_body = HttpBodyUse::OnSuccess;
  return request;
}

// A low-speed limit set by the caller is kept and the default fills the gap, so a download has one
// either way. A total time applies only if `timeouts` brings it.
HttpClientRequest HttpClient::download_request(std::string url, HttpTimeouts timeouts) {
  HttpClientRequest request;
  request.url = std::move(url);
  request.follow_redirects = true;
  request.timeouts = timeouts;
  if (!request.timeouts.low_speed) request.timeouts.low_speed = kDownloadLowSpeed;
  request.max_reply_bytes = kMaxDownloadBytes;
  return request;
}

std::string HttpClient::reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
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
  // An unlisted code gives an empty string, which status_text takes as a sign to print the number
  // alone.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::string(phrase);
  return {};
}

// Splits the text with curl's URL parser. Missing credentials become empty strings, while port,
// query and fragment stay nullopt; no default port is filled in.
std::expected<ParsedUrl, UrlParseFailure> parse_url(const std::string& text) {
  struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::unexpected(UrlParseFailure{UrlParseError::Other, "out of memory"});
  // The flag admits schemes curl can't transfer, leaving the caller to judge `scheme`. A missing
  // scheme is not guessed, so "host/path" is an error.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    UrlParseError error = UrlParseError::Other;
    switch (rc) {
      case CURLUE_MALFORMED_INPUT: error = UrlParseError::Malformed; break;
      case CURLUE_NO_HOST: error = UrlParseError::NoHost; break;
      case CURLUE_BAD_PORT_NUMBER: error = UrlParseError::BadPort; break;
      case CURLUE_BAD_IPV6: error = UrlParseError::BadIpv6; break;
      case CURLUE_BAD_HOSTNAME: error = UrlParseError::BadHostname; break;
      case CURLUE_BAD_SCHEME: error = UrlParseError::BadScheme; break;
      default: break;
    }
    return std::unexpected(UrlParseFailure{error, curl_url_strerror(rc)});
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    // curl allocates the text, so it is copied and then released with curl_free. Flags of 0 leave
    // percent escapes as they were written.
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  ParsedUrl url;
  url.scheme = ascii_lowercase(part(CURLUPART_SCHEME).value_or(""));
  url.user = part(CURLUPART_USER).value_or("");
  url.password = part(CURLUPART_PASSWORD).value_or("");
  url.host = part(CURLUPART_HOST).value_or("");
  url.port = part(CURLUPART_PORT);
  url.path = part(CURLUPART_PATH).value_or("");
  url.query = part(CURLUPART_QUERY);
  url.fragment = part(CURLUPART_FRAGMENT);
  return url;
}

}  // namespace studio
