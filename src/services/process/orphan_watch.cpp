#include "services/process/orphan_watch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "services/process/marked_processes.hpp"
#include "services/process/process_tree.hpp"

extern char** environ;

namespace studio {
using namespace std::chrono_literals;

namespace {

// The program's end of the socket; -1 without a watcher. Set before any thread runs.
std::atomic<int> watch_fd{-1};
std::string& instance_token() {
  static std::string token;
  return token;
}

// The watcher's end sits at this descriptor in the watcher.
constexpr int kWatcherFd = 3;
// Largest message either side sends.
constexpr std::size_t kMaxMessage = 64 * 1024;

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string text;
  for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
  // Without randomness the pid and the time still tell two instances apart.
  if (got < sizeof bytes) text += fmt::format("{}{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  return text;
}

bool send_message(const Json& message, int pass_fd = -1) {
  const int fd = watch_fd.load();
  if (fd < 0) return false;
  std::string text;
  try {
    text = to_json_text(message);
  } catch (const std::exception&) {
    return false;
  }
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pass_fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  while (::sendmsg(fd, &header, MSG_NOSIGNAL) < 0)
    if (errno != EINTR) return false;
  return true;
}

// ---- The watcher's side -------------------------------------------------------------------

struct Registration {
  pid_t pid = 0;
  UniqueFd leader;  // pidfd of the registered child
  Json stop;
};

bool pidfd_running(const UniqueFd& fd) {
  if (!fd.valid()) return false;
  pollfd ended{fd.get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
}

void send_datagram(const Json& datagram) {
  const Json* port = find_member(datagram, "port");
  const Json* payload = find_member(datagram, "payload");
  if (!port || !port->is_number_unsigned() || !payload) return;
  Json packet = *payload;
  if (const Json* field = find_member(datagram, "time_field"); field && field->is_string() && packet.is_object())
    packet[field->get<std::string>()] = now_ms();
  const std::string text = to_json_text(packet);
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port->get<std::uint16_t>());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket.valid()) ::sendto(socket.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The registered stop's first step; its grace, or zero when the child was not reached.
std::chrono::milliseconds begin_registered_stop(const Registration& r) {
  if (!pidfd_running(r.leader)) return 0ms;
  const Json& stop = r.stop;
  if (const Json* file = find_member(stop, "file"); file && file->is_object()) {
    const Json* path = find_member(*file, "path");
    const Json* content = find_member(*file, "content");
    const Json* flags = find_member(*file, "flags");
    if (path && path->is_string() && content && content->is_string())
      (void)write_whole_file(path->get<std::string>(), content->get<std::string>(),
                             flags && flags->is_number_integer() ? flags->get<int>() : O_TRUNC);
  }
  if (const Json* datagram = find_member(stop, "datagram"); datagram && datagram->is_object()) send_datagram(*datagram);
  if (const Json* sig = find_member(stop, "children_signal"); sig && sig->is_number_integer() && sig->get<int>() > 0)
    // The leader is pinned and still runs, so its pid names it and its children are its own.
    if (pidfd_running(r.leader)) signal_children_of(r.pid, sig->get<int>());
  const Json* grace = find_member(stop, "grace_ms");
  return std::chrono::milliseconds(grace && grace->is_number_integer() ? std::max<long long>(0, grace->get<long long>()) : 0);
}

// The program is gone: registered children get their own stop and its grace, everything else
// of this instance TERM, then KILL after a short grace; returns once nothing marked is left
// or a bound well past the longest grace has run out.
void stop_orphans(const std::string& token, std::map<std::uint64_t, Registration>& registered) {
  const std::string prefix = fmt::format("{}={}/", kOrphanWatchMarker, token);
  const auto start = std::chrono::steady_clock::now();
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> graceful_until;
  auto longest = 0ms;
  for (auto& [serial, r] : registered) {
    const auto grace = begin_registered_stop(r);
    if (grace > 0ms) graceful_until[serial] = start + grace;
    longest = std::max(longest, grace);
  }
  const auto give_up = start + longest + kOrphanTermGrace + 10s;
  std::set<pid_t> terminated;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto now = std::chrono::steady_clock::now();
    auto marked = find_marked(prefix);
    if (marked.empty()) return;
    for (const auto& m : marked) {
      auto graceful = graceful_until.find(m.serial);
      if (graceful != graceful_until.end()) {
        // A tree whose child has ended is not waited for any longer: what it left is killed,
        // as a stop kills what is left once the child is gone.
        auto r = registered.find(m.serial);
        const bool leader_ended = r == registered.end() || !pidfd_running(r->second.leader);
        if (now < graceful->second && !leader_ended) continue;
        m.process.signal(SIGKILL);
        continue;
      }
      if (now - start >= kOrphanTermGrace) m.process.signal(SIGKILL);
      else if (terminated.insert(m.process.pid()).second) m.process.signal(SIGTERM);
    }
    std::this_thread::sleep_for(50ms);
  }
}

[[noreturn]] void run_watcher(const std::string& token) {
  // Nothing but the end of the socket ends the watch: a terminal's signals are the program's.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::uint64_t, Registration> registered;
  std::vector<char> buffer(kMaxMessage);
  while (true) {
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(kWatcherFd, &header, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    UniqueFd passed;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        passed.reset(fd);
      }
    if (n <= 0) break;
    auto message = parse_json(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!message || !message->is_object()) continue;
    if (find_member(*message, "goodbye")) ::_exit(0);
    const Json* serial = find_member(*message, "serial");
    const Json* pid = find_member(*message, "pid");
    if (!serial || !serial->is_number_unsigned() || !pid || !pid->is_number_integer()) continue;
    // Children that ended are forgotten, so a long session holds no more than what runs.
    std::erase_if(registered, [](const auto& item) { return !pidfd_running(item.second.leader); });
    registered[serial->get<std::uint64_t>()] = Registration{pid->get<pid_t>(), std::move(passed), *message};
  }
  stop_orphans(token, registered);
  ::_exit(0);
}

}  // namespace

void run_orphan_watch_if_asked(int argc, char** argv) {
  if (argc < 3 || argv[1] != kOrphanWatchArgument) return;
  run_watcher(argv[2]);
}

bool start_orphan_watch(const std::filesystem::path& program) {
  if (watch_fd.load() >= 0) return true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  UniqueFd ours(pair[0]), theirs(pair[1]);
  const std::string token = random_token();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The program's streams stay the program's: a reader waiting for their end must not wait
  // for the watcher.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), kWatcherFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kWatcherFd + 1);
  posix_spawnattr_t attr;
  // A session of its own: a kill of the program's group or session does not take it.
  init_spawn_attributes(attr, POSIX_SPAWN_SETSID);

  std::string program_text = program.string(), argument(kOrphanWatchArgument), token_copy = token;
  // Named in a process list as the executable it is, not as "/proc/self/exe".
  std::error_code ec;
  std::string shown = std::filesystem::read_symlink(program, ec).string();
  if (ec || shown.empty()) shown = program_text;
  char* args[] = {shown.data(), argument.data(), token_copy.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  instance_token() = token;
  watch_fd.store(ours.release());
  return true;
}

void end_orphan_watch() {
  Json goodbye = Json::object();
  goodbye["goodbye"] = true;
  // The descriptor stays open: a registration sent after this fails quietly instead of
  // reaching whatever might reuse its number.
  send_message(goodbye);
}

std::optional<std::string> orphan_watch_marker(std::uint64_t serial) {
  if (instance_token().empty()) return std::nullopt;
  return fmt::format("{}={}/{}", kOrphanWatchMarker, instance_token(), serial);
}

void watch_orphan_stop(const ChildProcess& child, const OrphanStop& stop) {
  if (watch_fd.load() < 0) return;
  Json message = Json::object();
  message["serial"] = child.serial();
  message["pid"] = child.pid();
  message["grace_ms"] = stop.grace.count();
  if (stop.children_signal > 0) message["children_signal"] = stop.children_signal;
  if (stop.file) {
    Json file = Json::object();
    file["path"] = stop.file->path.string();
    file["content"] = stop.file->content;
    file["flags"] = stop.file->flags;
    message["file"] = std::move(file);
  }
  if (stop.datagram) {
    Json datagram = Json::object();
    datagram["port"] = stop.datagram->port;
    datagram["payload"] = stop.datagram->payload;
    datagram["time_field"] = stop.datagram->time_field;
    message["datagram"] = std::move(datagram);
  }
  UniqueFd leader(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(child.pid()), 0)));
  send_message(message, leader.get());
}

}  // namespace studio
