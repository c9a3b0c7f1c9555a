/*
 * Cuts the calling process off from real name resolution and records what it asks for.
 * silence_the_resolver() mounts its own resolver files, binds a loopback UDP socket and leaves a
 * detached thread passing each datagram's name to a shared AskedNames, so lookups hang and tests
 * can poll contains(). forget() sends a marker query through the same socket and waits until that
 * thread has read it. The mutex guards the names and the marker counters between the two sides.
 */
#include "support/silent_resolver.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "support/support.hpp"

namespace studio::test_support {

namespace {

// The marker's number stands before this suffix, as in "3.forget.silent.test", so add() can tell a
// marker from a real lookup.
constexpr std::string_view kMarkerSuffix = ".forget.silent.test";

sockaddr_in name_server_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The question's name of a DNS query, dotted ("" when it does not parse).
std::string queried_name(const unsigned char* query, std::size_t size) {
  std::string name;
  // The DNS header takes 12 bytes; a shorter datagram skips the loop and gives "".
  std::size_t at = 12;
  while (at < size && query[at] != 0) {
    const std::size_t length = query[at++];
    // A label holds at most 63 bytes; larger values are compression pointers, which are not
    // followed.
    if (length > 63 || at + length > size) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(query + at), length);
    at += length;
  }
  return name;
}

std::string query_for(const std::string& name) {
  // The length is explicit because the header holds NUL bytes, at which a plain literal would end.
  std::string query("\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::size_t start = 0;
  // Writes each label behind its length: "1.forget.silent.test" becomes 1 "1", 6 "forget", 6
  // "silent", 4 "test". The last label ends at name.size(), which puts start past it and stops the
  // loop.
  while (start <= name.size()) {
    const auto dot = std::min(name.find('.', start), name.size());
    query += static_cast<char>(dot - start);
    query.append(name, start, dot - start);
    start = dot + 1;
  }
  query.append("\x00\x00\x01\x00\x01", 5);
  return query;
}

}  // namespace

bool AskedNames::contains(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return names_.contains(name);
}

bool AskedNames::forget(std::chrono::milliseconds bound) {
  unsigned marker = 0;
  {
    std::lock_guard lock(mutex_);
    marker = ++markers_sent_;
  }
  // The server's one queue keeps the order: once the marker is read, so is every query before it.
  const auto query = query_for(std::to_string(marker) + std::string(kMarkerSuffix));
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return false;
  const auto address = name_server_address();
  const auto sent = ::sendto(sender, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                             sizeof address);
  ::close(sender);
  if (sent != static_cast<ssize_t>(query.size())) return false;
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so a marker read already is not missed, and a later
  // caller's marker satisfies this wait too.
  return read_.wait_for(lock, bound, [&] { return markers_read_ >= marker; });
}

void AskedNames::add(std::string name) {
  std::lock_guard lock(mutex_);
  if (name.ends_with(kMarkerSuffix)) {
    names_.clear();
    // strtoul stops at the first dot, leaving just the number.
    markers_read_ = static_cast<unsigned>(std::strtoul(name.c_str(), nullptr, 10));
    read_.notify_all();
    return;
  }
  names_.insert(std::move(name));
}

std::expected<QueryAsked, std::string> silence_the_resolver() {
  auto os_error = [](const std::string& what) { return std::unexpected(what + ": " + std::strerror(errno)); };
  if (::unshare(CLONE_NEWNS) != 0) return os_error("failed to make a mount namespace");
  // Private before anything is mounted, so no mount below reaches the system's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os_error("failed to make mounts private");
  std::string dir = (std::filesystem::temp_directory_path() / "resolver-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return os_error("failed to make a folder");
  const std::pair<std::string, std::string> files[] = {
      {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"},
      {"/etc/nsswitch.conf", "hosts: dns\n"},
  };
  for (const auto& [target, text] : files) {
    std::string source = dir + "/" + std::filesystem::path(target).filename().string();
    write_file(source, text);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return os_error("failed to mount " + target);
  }
  // The bind mounts keep the files' contents alive after their names are gone.
  std::filesystem::remove_all(dir);

  int name_server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto address = name_server_address();
  if (name_server < 0 || ::bind(name_server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return os_error("failed to open the name server");
  auto asked = std::make_shared<AskedNames>();
  // Lives as long as the child: the socket is never closed.
  std::thread([name_server, asked] {
    unsigned char query[512];
    // An empty datagram gives 0 and keeps the loop going; only an error ends it.
    for (ssize_t n; (n = ::recv(name_server, query, sizeof query, 0)) >= 0;)
      asked->add(queried_name(query, static_cast<std::size_t>(n)));
  }).detach();
  return asked;
}

}  // namespace studio::test_support
