/*
 * Binds a UDP socket on construction, exchanges whole datagrams through it and closes it on
 * destruction. Both binding and sending build their address with loopback_address. Port 0 lets the
 * kernel choose, and port() then gives the number it chose. Set-up and send errors throw, while
 * receive returns nullopt when nothing came in time.
 */
#pragma once
// A loopback UDP socket for the discovery suites: it plays the probing desktop or a hand-made
// robot. It refuses any address outside 127.0.0.0/8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace studio::test_support {

inline sockaddr_in loopback_address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    throw std::invalid_argument("not a loopback address: " + ip);
  return a;
}

struct Datagram {
  std::string bytes;
  std::string from_ip;
  std::uint16_t from_port = 0;
};

class UdpPeer {
 public:
  explicit UdpPeer(const std::string& ip = "127.0.0.1", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_address(ip, port);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot bind test socket on " + ip);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Reads the bound address back, since a requested port of 0 has been replaced by a real one.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    ip_ = ip;
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const std::string& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }

  void send_to(const std::string& ip, std::uint16_t port, const std::string& bytes) const {
    sockaddr_in a = loopback_address(ip, port);
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
      throw std::runtime_error("sendto failed");
  }

  std::optional<Datagram> receive(std::chrono::milliseconds timeout) const {
    // 2500 ms becomes 2 s and 500000 us. Zero would mean waiting without limit.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than any UDP payload over IPv4, so no reply is cut.
    std::string buffer(70000, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    do {
      n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    } while (n < 0 && errno == EINTR);
    // An empty datagram gives n == 0 and is returned as a Datagram with no bytes, not as nullopt.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return Datagram{buffer, text, ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
  std::string ip_;
  std::uint16_t port_ = 0;
};

}  // namespace studio::test_support
