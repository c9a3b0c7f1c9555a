/*
 * Adapts the shared HttpClient to the HttpTransport interface. The limits are fixed when
 * make_http_transport builds the object, send stamps them over a copy of each request, and a
 * failure is reduced to its cause text.
 */
#include "modules/dataset_sync/services/http_transport.hpp"

namespace studio {
namespace {

constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

class ClientTransport : public HttpTransport {
 public:
  ClientTransport(std::chrono::seconds timeout, HttpTlsOptions tls, std::stop_token cancel)
      : timeout_(timeout), tls_(std::move(tls)), cancel_(std::move(cancel)) {}

  std::expected<HttpReply, std::string> send(const HttpClientRequest& request) override {
    // The caller's request is const, so the policy goes onto a copy. It is written after the copy,
    // so whatever a caller set in these fields has no effect.
    HttpClientRequest limited = request;
    limited.carries_secret = true;
    limited.follow_redirects = false;
    limited.timeouts.total = timeout_;
    limited.max_reply_bytes = kMaxReplyBytes;
    limited.tls = tls_;
    limited.cancel = cancel_;
    auto reply = HttpClient::send(limited);
    if (!reply) return std::unexpected(std::move(reply.error().cause));
    return std::move(*reply);
  }

 private:
  std::chrono::seconds timeout_;
  HttpTlsOptions tls_;
  std::stop_token cancel_;
};

}  // namespace

std::unique_ptr<HttpTransport> make_http_transport(std::chrono::seconds timeout, HttpTlsOptions tls,
                                                   std::stop_token cancel) {
  return std::make_unique<ClientTransport>(timeout, std::move(tls), std::move(cancel));
}

}  // namespace studio
