#pragma once
// The HTTP client of dataset sync: one client per call, shared by that call's requests, each
// request limited in total time and never following a redirect (a bearer token travels with
// the presign request). The transport is an interface so tests can stand in for the peers.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "POST" or "PUT"
  std::string url;
  HttpHeaders headers;
  std::string body;
  bool https_only = false;  // the request may not use plain HTTP
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names as received
  std::string body;
  // The first value of a header, its name compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails with the client's error text when nothing usable came back (no connection, time-out,
  // a header that is not valid HTTP).
  virtual std::expected<HttpResponse, std::string> send(const HttpRequest& request) = 0;
};

// Trust and name resolution of the libcurl client. The program uses the defaults (the system's
// certificate store, the system resolver); only the developer tools and tests set them, to reach
// loopback stand-ins under a test CA.
struct CurlClientOptions {
  std::optional<std::string> ca_file;
  std::vector<std::string> resolve;  // "host:port:address" entries
};

std::expected<std::unique_ptr<HttpClient>, std::string> make_curl_client(std::chrono::seconds timeout,
                                                                         const CurlClientOptions& options);

// "403 Forbidden": the number and its standard reason phrase (the number alone when unknown).
std::string status_text(int status);

// Header names are tokens; values carry no line breaks or NUL.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace studio
