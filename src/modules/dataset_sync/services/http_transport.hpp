#pragma once
// The requests of dataset sync go through a transport so tests can stand in for the peers.
// The program's transport is the one HTTP client: each request limited in total time, never
// following a redirect (a bearer token travels with the presign request), its reply small,
// and aborted when the program quits.
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "services/http/http_client.hpp"

namespace studio {

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Fails with the client's error text when nothing usable came back (no connection, time-out,
  // a header that is not valid HTTP).
  virtual std::expected<HttpReply, std::string> send(const HttpClientRequest& request) = 0;
};

std::unique_ptr<HttpTransport> make_http_transport(std::chrono::seconds timeout, HttpTlsOptions tls,
                                                   std::stop_token cancel);

}  // namespace studio
