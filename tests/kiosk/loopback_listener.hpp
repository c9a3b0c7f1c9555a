#pragma once
// Stands in for the bridge's socket on loopback, and finds the bridge's port in its arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/fake_uv.hpp"

namespace studio::test_support {

// What the bridge would receive on its port.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LoopbackListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::optional<Json> receive() {
    char buffer[2048];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    auto parsed = parse_json(std::string(buffer, static_cast<std::size_t>(n)));
    return parsed ? std::optional<Json>(*parsed) : std::nullopt;
  }
  // Whether one of the next few packets holds exactly `keys` (the bridge resends what is held).
  bool receives_keys(const std::vector<std::string>& keys) {
    for (int i = 0; i < 5; ++i) {
      auto packet = receive();
      if (packet && (*packet)["pressed_keys"] == Json(keys)) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool bound_ = false;
};

inline std::uint16_t port_arg(const FakeUvRun& run) {
  for (const auto& a : run.args)
    if (a.starts_with("--udp-port=")) return static_cast<std::uint16_t>(std::stoi(a.substr(11)));
  return 0;
}

}  // namespace studio::test_support
