#include "services/process/orphan_watch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "core/main_loop_beat.hpp"
#include "core/owned_threads.hpp"
#include "services/process/marked_processes.hpp"
#include "services/process/orphan_record.hpp"
#include "services/process/child_process.hpp"
#include "services/process/process_tree.hpp"

extern char** environ;

namespace studio {
using namespace std::chrono_literals;

namespace {

// The program's end of the socket; -1 without a watcher. Replaced, under `watch_mutex`, when
// a watcher dies and a new one takes over.
std::atomic<int> watch_fd{-1};
std::atomic<pid_t> watcher_pid{0};
// The watcher pinned, for the kill of one that stopped reading. Guarded by `watch_mutex`.
UniqueFd& watcher_pidfd() {
  static UniqueFd pidfd;
  return pidfd;
}
std::string& instance_token() {
  static std::string token;
  return token;
}
std::mutex& watch_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Set by the goodbye: the watcher's end after it is no death.
std::atomic<bool> watch_ending{false};
// Set while a dead watcher could not be replaced: robot starts are refused until one is.
std::atomic<bool> watch_lost{false};
// Wakes the tries to replace a lost watcher for the goodbye. Waited on with `watch_mutex`.
std::condition_variable& watch_woken() {
  static std::condition_variable woken;
  return woken;
}
// How long a failed start of a new watcher waits for the next try.
constexpr auto kReplaceRetry = 1s;
// How long the socket may stay full before the watcher counts as one that stopped reading (it
// was frozen, or hangs): it is then killed and replaced as a dead one is.
constexpr auto kStuckWatcher = 3s;
// A watcher just started reads nothing until its executable is loaded and its loop runs, which
// a loaded machine may take seconds for, while what a new one is told can fill the socket:
// none counts as stuck this soon after its start.
constexpr auto kWatcherStartup = 10s;
// The program's send buffer on the socket (the kernel doubles it). Small, so that a watcher
// that stopped reading is found within seconds of unread beats; each message still fits.
constexpr int kSendBuffer = 16 * 1024;

// Messages the socket had no room for, in order, with copies of their descriptors: sent by the
// watch thread once there is room, dropped when the watcher is replaced (the new one is told
// everything anew). Guarded by `watch_mutex`.
struct Pending {
  std::string text;
  std::vector<UniqueFd> fds;
};
std::deque<Pending>& pending_messages() {
  static std::deque<Pending> pending;
  return pending;
}
// Since when the socket is full; unset while sends go. Guarded by `watch_mutex`.
std::optional<std::chrono::steady_clock::time_point>& full_since() {
  static std::optional<std::chrono::steady_clock::time_point> since;
  return since;
}
// When the running watcher was started. Guarded by `watch_mutex`.
std::chrono::steady_clock::time_point watcher_started{};

// When a watcher whose socket is full counts as stuck. Called with `watch_mutex` held and the
// socket full.
std::chrono::steady_clock::time_point stuck_at() {
  return std::max(*full_since() + kStuckWatcher, watcher_started + kWatcherStartup);
}

// The main loop's last beat on the steady clock (which the watcher shares), 0 before the first
// and after the loop's orderly end: a new watcher is told it, so it hears silence at once.
std::atomic<std::int64_t> last_beat_ms{0};

// The thread that watches the watcher, owned: woken through `wake` when a send found the socket
// full and at the end, and joined by end_orphan_watch (or at the program's exit).
struct WatchThread {
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> closing{false};
  OwnedThreads threads;
  void wake_up() const {
    const std::uint64_t one = 1;
    if (wake.valid()) (void)::write(wake.get(), &one, sizeof one);
  }
  void close();
  ~WatchThread() { close(); }
};
WatchThread& watch_thread();

// What the watcher was told of each child still running, with copies of the descriptors that
// went with it, so a new watcher can be told the same should the first die. Guarded by
// `watch_mutex`.
struct Told {
  Json message;
  std::vector<UniqueFd> fds;
};
std::map<std::uint64_t, std::vector<Told>>& told_children() {
  static std::map<std::uint64_t, std::vector<Told>> told;
  return told;
}
struct WatchSetup {
  std::filesystem::path program;
  std::optional<std::chrono::milliseconds> watchdog;
  std::optional<std::filesystem::path> record;
};
WatchSetup& watch_setup() {
  static WatchSetup setup;
  return setup;
}

// The watcher's end sits at this descriptor in the watcher.
constexpr int kWatcherFd = 3;
// Largest message either side sends.
constexpr std::size_t kMaxMessage = 64 * 1024;
// A beat is this one byte, read before any JSON.
constexpr char kBeatByte = 'b';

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

// Most descriptors one message carries; more go in messages of their own.
constexpr std::size_t kMaxPassedFds = 8;

enum class Sent { Yes, Full, Failed };

// One message at once or not at all.
Sent send_now(int fd, const std::string& text, const std::vector<int>& pass_fds) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassedFds * sizeof(int))];
  if (!pass_fds.empty()) {
    const std::size_t bytes = pass_fds.size() * sizeof(int);
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(bytes);
    std::memcpy(CMSG_DATA(c), pass_fds.data(), bytes);
  }
  while (::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? Sent::Full : Sent::Failed;
  }
  return Sent::Yes;
}

// The socket has no room: the watch thread waits for some, and ends a watcher that gives none.
// Called with `watch_mutex` held.
void note_full() {
  if (full_since()) return;
  full_since() = std::chrono::steady_clock::now();
  watch_thread().wake_up();
}

// Sends what it can of the pending messages, in order; true once none is left. Called with
// `watch_mutex` held.
bool flush_pending(int fd) {
  auto& pending = pending_messages();
  bool sent_any = false;
  while (!pending.empty()) {
    std::vector<int> fds;
    for (const auto& copy : pending.front().fds) fds.push_back(copy.get());
    // A message that fails otherwise goes to a watcher that is going: its successor is told.
    if (send_now(fd, pending.front().text, fds) == Sent::Full) {
      // A watcher that reads, however slowly, is no stuck one.
      if (sent_any) full_since() = std::chrono::steady_clock::now();
      note_full();
      return false;
    }
    sent_any = true;
    pending.pop_front();
  }
  full_since().reset();
  return true;
}

// Never waits: a message the socket has no room for waits in `pending_messages` for the watch
// thread, and a watcher that does not read it for long is replaced. Called with `watch_mutex`
// held.
bool send_message(const Json& message, const std::vector<int>& pass_fds = {}) {
  const int fd = watch_fd.load();
  if (fd < 0 || pass_fds.size() > kMaxPassedFds) return false;
  std::string text;
  try {
    text = to_json_text(message);
  } catch (const std::exception&) {
    return false;
  }
  if (pending_messages().empty()) {
    const Sent sent = send_now(fd, text, pass_fds);
    if (sent != Sent::Full) return sent == Sent::Yes;
  }
  Pending later{std::move(text), {}};
  for (int passed : pass_fds) {
    UniqueFd copy(::fcntl(passed, F_DUPFD_CLOEXEC, 3));
    if (copy.valid()) later.fds.push_back(std::move(copy));
  }
  pending_messages().push_back(std::move(later));
  note_full();
  return true;
}

// Sends `message` and keeps it, with copies of `pass_fds`, for a watcher that takes over.
// Called with `watch_mutex` held.
void send_and_keep(std::uint64_t serial, const Json& message, const std::vector<int>& pass_fds = {}) {
  send_message(message, pass_fds);
  Told told{message, {}};
  for (int fd : pass_fds) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    // Without its copy the message is kept without the descriptor; a new watcher knows less.
    if (copy.valid()) told.fds.push_back(std::move(copy));
  }
  told_children()[serial].push_back(std::move(told));
}

Json file_message(const OrphanStop::File& file) {
  Json message = Json::object();
  message["path"] = file.path.string();
  message["content"] = file.content;
  message["flags"] = file.flags;
  return message;
}

Json datagram_message(const OrphanStop::Datagram& datagram) {
  Json message = Json::object();
  message["port"] = datagram.port;
  message["payload"] = datagram.payload;
  message["time_field"] = datagram.time_field;
  return message;
}

Json stop_message(const OrphanStop& stop) {
  Json message = Json::object();
  message["grace_ms"] = stop.grace.count();
  if (stop.children_signal > 0) message["children_signal"] = stop.children_signal;
  if (stop.file) message["file"] = file_message(*stop.file);
  if (stop.datagram) message["datagram"] = datagram_message(*stop.datagram);
  if (stop.release_file) message["release_file"] = file_message(*stop.release_file);
  if (stop.release_datagram) message["release_datagram"] = datagram_message(*stop.release_datagram);
  return message;
}

// ---- The watcher's side -------------------------------------------------------------------

// A child as the watcher knows it: announced before its spawn, confirmed after it.
struct Child {
  bool confirmed = false;
  pid_t pid = 0;
  UniqueFd leader;  // its pidfd, once known
  std::optional<Json> stop;
  // The operation it is, as the operator knows it; empty for a helper nobody names.
  std::string operation;
  // The read ends of its output pipes, read and discarded once the program is gone, so
  // that no child dies of a closed pipe while it saves.
  std::vector<UniqueFd> output;
  // Copies of what it holds (locks), kept until the stops after a death are over.
  std::vector<UniqueFd> held;
  // Until it is confirmed: the read end of the pipe whose write end the child holds until its
  // exec. While that end has a writer the spawn is under way, however long it takes.
  UniqueFd exec;
  // After the program's end: when the look for its marked child began (the end, or the exec).
  std::chrono::steady_clock::time_point looked_from{};
};
using Children = std::map<std::uint64_t, Child>;

// Where the program asked for the record of what a death stops, and its pid.
struct RecordTarget {
  std::filesystem::path path;
  pid_t studio = 0;
};
std::optional<RecordTarget>& record_target() {
  static std::optional<RecordTarget> target;
  return target;
}

// Written before the stops begin: the program that comes back reads it as soon as this watcher
// has ended, and a stop that takes long must not leave it without.
void leave_record(const Children& children) {
  const auto& target = record_target();
  if (!target) return;
  std::vector<std::string> stopped;
  for (const auto& [serial, c] : children)
    if (!c.operation.empty() && std::find(stopped.begin(), stopped.end(), c.operation) == stopped.end())
      stopped.push_back(c.operation);
  (void)write_orphan_record(target->path, target->studio, stopped);
}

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

// The path and content of a file part of a stop; nullopt when it is not one.
std::optional<std::pair<std::string, std::string>> file_of(const Json& file) {
  const Json* path = find_member(file, "path");
  const Json* content = find_member(file, "content");
  if (!file.is_object() || !path || !path->is_string() || !content || !content->is_string()) return std::nullopt;
  return std::pair{path->get<std::string>(), content->get<std::string>()};
}

void write_file_part(const Json& file) {
  auto part = file_of(file);
  if (!part) return;
  const Json* flags = find_member(file, "flags");
  (void)write_whole_file(part->first, part->second, flags && flags->is_number_integer() ? flags->get<int>() : O_TRUNC);
}

// The program's main loop fell silent: every key a child is fed is let go. A stop request
// already in the same file (a recording told to save) is left as it is: a stop wins.
void release_keys(const Children& children) {
  for (const auto& [serial, c] : children) {
    if (!c.stop) continue;
    if (const Json* release = find_member(*c.stop, "release_file")) {
      auto part = file_of(*release);
      const Json* stop = find_member(*c.stop, "file");
      auto stop_part = stop ? file_of(*stop) : std::nullopt;
      std::string now_in = part ? read_whole_file(part->first).value_or("") : "";
      while (!now_in.empty() && std::isspace(static_cast<unsigned char>(now_in.back()))) now_in.pop_back();
      const bool stop_asked = part && stop_part && stop_part->first == part->first && now_in == stop_part->second &&
                              stop_part->second != part->second;
      if (!stop_asked) write_file_part(*release);
    }
    if (const Json* datagram = find_member(*c.stop, "release_datagram"); datagram && datagram->is_object())
      send_datagram(*datagram);
  }
}

// The registered stop's first step; its grace, or zero when the child was not reached.
std::chrono::milliseconds begin_registered_stop(const Child& c) {
  if (!c.stop || !pidfd_running(c.leader)) return 0ms;
  const Json& stop = *c.stop;
  if (const Json* file = find_member(stop, "file")) write_file_part(*file);
  if (const Json* datagram = find_member(stop, "datagram"); datagram && datagram->is_object()) send_datagram(*datagram);
  if (const Json* sig = find_member(stop, "children_signal"); sig && sig->is_number_integer() && sig->get<int>() > 0)
    // The leader is pinned and still runs, so its pid names it and its children are its own.
    if (pidfd_running(c.leader)) signal_children_of(c.pid, sig->get<int>());
  const Json* grace = find_member(stop, "grace_ms");
  return std::chrono::milliseconds(grace && grace->is_number_integer() ? std::max<long long>(0, grace->get<long long>()) : 0);
}

// How long after the program's end a spawn it announced but never confirmed is looked for:
// its child may not have reached its exec (and its marked environment) yet.
constexpr auto kUnconfirmedSpawnLook = 5s;

// Whether a writer still holds the pipe whose read end is `fd`.
bool has_writer(const UniqueFd& fd) {
  if (!fd.valid()) return false;
  pollfd hung{fd.get(), 0, 0};
  return ::poll(&hung, 1, 0) >= 0 && !(hung.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Whether a writer still holds one of `c`'s output pipes: a child between its spawn and its
// exec (it has its streams already) or one that runs.
bool output_has_writer(const Child& c) {
  return std::any_of(c.output.begin(), c.output.end(), [](const UniqueFd& fd) { return has_writer(fd); });
}

// Whether the spawn of `c` may still bring a child, looked at `now`: while its child holds the
// exec pipe it has not exec'd yet, and the watcher's bounds count from its exec instead of
// from the program's end (`give_up` moves with it); once it has exec'd, its marker is looked
// for a while, or as long as its output pipes have a writer.
bool spawn_pending(Child& c, std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::time_point& give_up) {
  if (c.confirmed) return false;
  if (c.exec.valid()) {
    give_up = std::max(give_up, now + kOrphanTermGrace + 10s);
    if (has_writer(c.exec)) return true;
    // Exec'd or died. The exec closes the pipe before the kernel has set the new environment,
    // with its marker, so the marker is looked for a while from here.
    c.exec.reset();
    c.looked_from = now;
  }
  return now - c.looked_from < kUnconfirmedSpawnLook || output_has_writer(c);
}

// Reads and discards what the children write for `duration`; a pipe whose writers are all
// gone is closed.
void drain_output_for(Children& children, std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  char sink[16 * 1024];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    std::vector<pollfd> ready;
    std::vector<UniqueFd*> of;
    for (auto& [serial, c] : children)
      for (auto& fd : c.output)
        if (fd.valid()) {
          ready.push_back({fd.get(), POLLIN, 0});
          of.push_back(&fd);
        }
    if (ready.empty()) {
      std::this_thread::sleep_for(left);
      return;
    }
    const int n = ::poll(ready.data(), ready.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      std::this_thread::sleep_for(left);
      return;
    }
    for (std::size_t i = 0; n > 0 && i < ready.size(); ++i) {
      if (!ready[i].revents) continue;
      const ssize_t got = ::read(ready[i].fd, sink, sizeof sink);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) of[i]->reset();
    }
  }
}

// TERM first, KILL once the short grace since that TERM has run out: a process that appears
// late (a spawn that exec'd long after the program's end) gets its grace too.
void terminate_then_kill(const PinnedProcess& process, std::map<pid_t, std::chrono::steady_clock::time_point>& terminated,
                         std::chrono::steady_clock::time_point now) {
  auto [at, first] = terminated.try_emplace(process.pid(), now);
  if (first) process.signal(SIGTERM);
  else if (now - at->second >= kOrphanTermGrace) process.signal(SIGKILL);
}

// The program is gone: registered children get their own stop and its grace, everything else
// of this instance TERM, then KILL after a short grace; returns once nothing marked is left
// and no announced spawn may still bring a child, or a bound well past the longest grace has
// run out. The children's output is read meanwhile.
void stop_orphans(const std::string& token, Children& children) {
  const std::string prefix = fmt::format("{}={}/", kOrphanWatchMarker, token);
  const auto start = std::chrono::steady_clock::now();
  // Only the watcher reads the pipes now: a read never waits for a writer.
  for (auto& [serial, c] : children)
    for (auto& fd : c.output)
      if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> graceful_until;
  auto give_up = start + kOrphanTermGrace + 10s;
  auto begin_stop = [&](std::uint64_t serial, const Child& c, std::chrono::steady_clock::time_point now) {
    const auto grace = begin_registered_stop(c);
    if (grace > 0ms) graceful_until[serial] = now + grace;
    give_up = std::max(give_up, now + grace + kOrphanTermGrace + 10s);
  };
  for (auto& [serial, c] : children) {
    c.looked_from = start;
    if (c.confirmed) begin_stop(serial, c, start);
  }
  std::map<pid_t, std::chrono::steady_clock::time_point> terminated;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto now = std::chrono::steady_clock::now();
    auto marked = find_marked(prefix);
    // A spawn whose pid never came: its child leads a process group of its own.
    for (const auto& m : marked) {
      auto c = children.find(m.serial);
      if (c == children.end() || c->second.confirmed || ::getpgid(m.process.pid()) != m.process.pid()) continue;
      UniqueFd leader(static_cast<int>(::syscall(SYS_pidfd_open, m.process.pid(), 0)));
      // Still running once the second pidfd was open: that pidfd names the same process.
      if (!leader.valid() || !m.process.running()) continue;
      c->second.confirmed = true;
      c->second.pid = m.process.pid();
      c->second.leader = std::move(leader);
      begin_stop(m.serial, c->second, now);
    }
    // A child still running is looked for again though no marked process was found: one that
    // has just exec'd shows an empty environment for a moment.
    bool pending = false;
    for (auto& [serial, c] : children)
      pending = spawn_pending(c, now, give_up) || (c.confirmed && pidfd_running(c.leader)) || pending;
    if (marked.empty() && !pending) return;
    for (const auto& m : marked) {
      auto graceful = graceful_until.find(m.serial);
      if (graceful != graceful_until.end()) {
        // A tree whose child has ended is not waited for any longer: what it left is killed,
        // as a stop kills what is left once the child is gone.
        auto c = children.find(m.serial);
        const bool leader_ended = c == children.end() || !pidfd_running(c->second.leader);
        if (now < graceful->second && !leader_ended) continue;
        m.process.signal(SIGKILL);
        continue;
      }
      terminate_then_kill(m.process, terminated, now);
    }
    drain_output_for(children, 50ms);
  }
}

// After the goodbye: the program stopped what it knew; what of this instance is still marked
// gets TERM, then KILL after the short grace, also what a spawn still under way brings.
void sweep_marked(const std::string& token, Children& children) {
  const std::string prefix = fmt::format("{}={}/", kOrphanWatchMarker, token);
  const auto start = std::chrono::steady_clock::now();
  auto give_up = start + kOrphanTermGrace + 10s;
  for (auto& [serial, c] : children) c.looked_from = start;
  std::map<pid_t, std::chrono::steady_clock::time_point> terminated;
  while (std::chrono::steady_clock::now() < give_up) {
    auto marked = find_marked(prefix);
    const auto now = std::chrono::steady_clock::now();
    bool pending = false;
    for (auto& [serial, c] : children) pending = spawn_pending(c, now, give_up) || pending;
    if (marked.empty() && !pending) return;
    for (const auto& m : marked) terminate_then_kill(m.process, terminated, now);
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<std::uint64_t> serial_in(const Json& message, const char* name) {
  const Json* serial = find_member(message, name);
  if (!serial || !serial->is_number_unsigned()) return std::nullopt;
  return serial->get<std::uint64_t>();
}

// Applies one message of the program; false for the goodbye.
bool take_message(const Json& message, std::vector<UniqueFd>& passed, Children& children) {
  if (find_member(message, "goodbye")) return false;
  if (const Json* record = find_member(message, "record"); record && record->is_string()) {
    const Json* studio = find_member(message, "studio");
    if (studio && studio->is_number_integer()) record_target() = RecordTarget{record->get<std::string>(), studio->get<pid_t>()};
    return true;
  }
  if (auto serial = serial_in(message, "begin")) {
    Child c;
    if (const Json* stop = find_member(message, "stop"); stop && stop->is_object()) c.stop = *stop;
    if (const Json* operation = find_member(message, "operation"); operation && operation->is_string())
      c.operation = operation->get<std::string>();
    const Json* drain = find_member(message, "drain");
    const std::size_t outputs = drain && drain->is_number_unsigned() ? drain->get<std::size_t>() : 0;
    const Json* exec = find_member(message, "exec");
    const bool has_exec = exec && exec->is_boolean() && exec->get<bool>() && passed.size() > outputs;
    for (std::size_t i = 0; i < passed.size(); ++i) {
      if (i < outputs) c.output.push_back(std::move(passed[i]));
      else if (has_exec && i == outputs) c.exec = std::move(passed[i]);
      else c.held.push_back(std::move(passed[i]));
    }
    children[*serial] = std::move(c);
  } else if (auto serial = serial_in(message, "keep")) {
    if (auto c = children.find(*serial); c != children.end())
      for (auto& fd : passed) c->second.held.push_back(std::move(fd));
  } else if (auto serial = serial_in(message, "failed")) {
    children.erase(*serial);
  } else if (auto serial = serial_in(message, "serial")) {
    const Json* pid = find_member(message, "pid");
    if (!pid || !pid->is_number_integer()) return true;
    Child& c = children[*serial];
    c.confirmed = true;
    c.pid = pid->get<pid_t>();
    c.exec.reset();
    if (!passed.empty()) c.leader = std::move(passed.front());
  }
  return true;
}

// The program at the other end of the socket, pinned: the watcher's parent, which made the
// socket. Invalid when that cannot be told.
UniqueFd pin_program() {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(kWatcherFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != ::getppid()) return {};
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
}

// The main loop's beat as the watcher hears it: silence past kBeatSilence lets go of every
// held key, silence past the watchdog's bound (when one is set) ends the program as a crash.
struct BeatWatch {
  std::optional<std::chrono::steady_clock::time_point> last;  // none before the first beat
  bool released = false;
  std::optional<std::chrono::milliseconds> watchdog;
  bool ended_program = false;

  // How long poll may wait for the next thing to do.
  int poll_timeout(std::chrono::steady_clock::time_point now) const {
    if (!last) return -1;
    std::optional<std::chrono::steady_clock::time_point> next;
    if (!released) next = *last + kBeatSilence;
    if (watchdog && !ended_program) next = next ? std::min(*next, *last + *watchdog) : *last + *watchdog;
    if (!next) return -1;
    return static_cast<int>(std::clamp<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1, 0, 60'000));
  }
};

[[noreturn]] void run_watcher(const std::string& token) {
  // Nothing but the end of the socket ends the watch: a terminal's signals are the program's.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  Children children;
  std::vector<char> buffer(kMaxMessage);
  BeatWatch beat;
  const UniqueFd program = pin_program();
  while (true) {
    // A child whose leader ended is forgotten at once, with what the watcher kept of it: a
    // lock it held is not held on by the watcher.
    std::vector<pollfd> ready{{kWatcherFd, POLLIN, 0}};
    std::vector<std::uint64_t> serials;
    for (const auto& [serial, c] : children)
      if (c.leader.valid()) {
        ready.push_back({c.leader.get(), POLLIN, 0});
        serials.push_back(serial);
      }
    if (::poll(ready.data(), ready.size(), beat.poll_timeout(std::chrono::steady_clock::now())) < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      break;
    }
    for (std::size_t i = 1; i < ready.size(); ++i)
      if (ready[i].revents) children.erase(serials[i - 1]);
    const auto now = std::chrono::steady_clock::now();
    if (beat.last && !beat.released && now - *beat.last >= kBeatSilence) {
      release_keys(children);
      beat.released = true;
    }
    if (beat.last && beat.watchdog && !beat.ended_program && now - *beat.last >= *beat.watchdog) {
      // A hung studio holds the arms and its window: it ends as a crash does, its children are
      // stopped as after one once its end closes the socket, and its supervisor brings it back.
      if (program.valid()) ::syscall(SYS_pidfd_send_signal, program.get(), SIGKILL, nullptr, 0);
      beat.ended_program = true;
    }
    if (!ready[0].revents) continue;

    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassedFds * sizeof(int))];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(kWatcherFd, &header, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Whatever arrived is owned here, also when the control data was cut short (the rest
    // was closed by the kernel).
    std::vector<UniqueFd> passed;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          passed.emplace_back(fd);
        }
      }
    if (header.msg_flags & MSG_TRUNC) continue;
    if (n == 1 && buffer[0] == kBeatByte) {
      beat.last = now;
      beat.released = false;
      continue;
    }
    auto message = parse_json(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!message || !message->is_object()) continue;
    if (const Json* watchdog = find_member(*message, "watchdog_ms"); watchdog && watchdog->is_number_unsigned())
      beat.watchdog = std::chrono::milliseconds(watchdog->get<long long>());
    if (find_member(*message, "loop_ended")) beat.last.reset();
    // A watcher that took over from a dead one: the loop beat already, and its silence counts
    // from that beat, not from a next one that may never come.
    if (const Json* at = find_member(*message, "last_beat_ms"); at && at->is_number_integer()) {
      beat.last = std::min(now, std::chrono::steady_clock::time_point(std::chrono::milliseconds(at->get<std::int64_t>())));
      beat.released = false;
    }
    if (!take_message(*message, passed, children)) {
      // What the program stopped needs nothing kept; a spawn still under way is looked for.
      std::erase_if(children, [](const auto& entry) { return entry.second.confirmed || !entry.second.exec.valid(); });
      for (auto& [serial, c] : children) {
        c.output.clear();
        c.held.clear();
      }
      sweep_marked(token, children);
      ::_exit(0);
    }
  }
  leave_record(children);
  stop_orphans(token, children);
  ::_exit(0);
}

}  // namespace

void run_orphan_watch_if_asked(int argc, char** argv) {
  if (argc < 3 || argv[1] != kOrphanWatchArgument) return;
  run_watcher(argv[2]);
}

namespace {

struct SpawnedWatcher {
  pid_t pid = 0;
  UniqueFd ours;
  UniqueFd pidfd;
};

std::optional<SpawnedWatcher> spawn_watcher(const std::filesystem::path& program, const std::string& token) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  UniqueFd ours(pair[0]), theirs(pair[1]);
  // Only the program's end: the watcher waits for its messages.
  if (::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK) != 0) return std::nullopt;
  (void)::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);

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
  if (rc != 0) return std::nullopt;
  // Pinned at once: the watcher is a child nobody reaps before it ends.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return SpawnedWatcher{pid, std::move(ours), std::move(pidfd)};
}

void send_watchdog() {
  if (!watch_setup().watchdog) return;
  Json message = Json::object();
  message["watchdog_ms"] = watch_setup().watchdog->count();
  send_message(message);
}

void send_record_target() {
  if (!watch_setup().record) return;
  Json message = Json::object();
  message["record"] = watch_setup().record->string();
  message["studio"] = ::getpid();
  send_message(message);
}

// A new watcher hears of the loop's beat before anything else: the first one heard beats for
// itself, a later one is told when the loop last beat.
void send_last_beat() {
  const std::int64_t at = last_beat_ms.load();
  if (at == 0) return;
  Json message = Json::object();
  message["last_beat_ms"] = at;
  send_message(message);
}

// The watcher is gone without a goodbye (or none started): a new one with the same token (it
// finds the same marked processes) is told everything the first was of what still runs.
// Called with `watch_mutex` held. False when none could be started; the program then has no
// watcher. `dead` is 0 when no watcher ran before.
bool replace_watcher(pid_t dead) {
  auto spawned = spawn_watcher(watch_setup().program, instance_token());
  // What was waiting for the old one is told to the new one anew, from the record.
  pending_messages().clear();
  full_since().reset();
  const int old = watch_fd.exchange(spawned ? spawned->ours.release() : -1);
  if (old >= 0) ::close(old);
  watcher_pid.store(spawned ? spawned->pid : 0);
  watcher_pidfd() = spawned ? std::move(spawned->pidfd) : UniqueFd();
  if (!spawned) return false;
  watcher_started = std::chrono::steady_clock::now();
  send_watchdog();
  send_record_target();
  send_last_beat();
  std::size_t children = 0;
  for (auto& [serial, told] : told_children()) {
    ++children;
    for (const auto& m : told) {
      std::vector<int> fds;
      for (const auto& fd : m.fds) fds.push_back(fd.get());
      send_message(m.message, fds);
    }
  }
  if (dead == 0)
    std::cerr << fmt::format("The watcher (pid {}) started late and took over {} running child(ren)\n", spawned->pid,
                             children);
  else
    std::cerr << fmt::format("The watcher (pid {}) ended; a new one (pid {}) took over {} running child(ren)\n", dead,
                             spawned->pid, children);
  return true;
}

// No watcher runs (the first could not start, or a dead one not be replaced): one is tried
// each second until one starts, as the executable may be gone for a moment (an update); a
// program that gave up would run unwatched for good. Called with `watch_mutex` held in
// `lock`; false when the goodbye or the program's exit came first.
bool start_watcher_until_one_starts(std::unique_lock<std::mutex>& lock, pid_t dead) {
  while (true) {
    if (watch_woken().wait_for(lock, kReplaceRetry,
                               [] { return watch_ending.load() || watch_thread().closing.load(); }))
      return false;
    if (replace_watcher(dead)) break;
  }
  watch_lost.store(false);
  return true;
}

// The watcher died: replaced at once, or the watch is lost until one starts. Said once, not at
// each try. Called with `watch_mutex` held in `lock`; false when the goodbye came first.
bool replace_dead_watcher(std::unique_lock<std::mutex>& lock, pid_t dead) {
  if (replace_watcher(dead)) return true;
  watch_lost.store(true);
  std::cerr << fmt::format("The watcher (pid {}) ended; no new one could be started: robot starts are refused "
                           "until one is, tried again each second\n",
                           dead);
  return start_watcher_until_one_starts(lock, dead);
}

// A watcher whose socket stayed full past the bound reads nothing (frozen, or hung): it could
// not keep a promise either, and is killed, so its end closes and (but at the quit) it is
// replaced as a dead one is. Called with `watch_mutex` held.
void kill_stuck_watcher() {
  const auto now = std::chrono::steady_clock::now();
  std::cerr << fmt::format("The watcher (pid {}) read nothing for {} s; it is ended\n", watcher_pid.load(),
                           std::chrono::duration_cast<std::chrono::seconds>(now - full_since().value_or(now)).count());
  // Our child, not reaped while it lives: without its pidfd its pid still names it.
  if (watcher_pidfd().valid()) ::syscall(SYS_pidfd_send_signal, watcher_pidfd().get(), SIGKILL, nullptr, 0);
  else if (watcher_pid.load() > 0) ::kill(watcher_pid.load(), SIGKILL);
  // Its end closes once it is gone; until then nothing is waited for.
  full_since().reset();
  pending_messages().clear();
}

// Waits for the watcher's end of the socket to close: the watcher never writes, so anything
// readable there is its death (or the goodbye's end, which is no death). Sends what waited for
// room, and ends a watcher that leaves the socket full.
void watch_the_watcher() {
  std::unique_lock lock(watch_mutex());
  bool killed = false;
  while (!watch_ending.load() && !watch_thread().closing.load()) {
    const int fd = watch_fd.load();
    if (fd < 0) {
      // No watcher at all (the first could not start): started as a lost one is.
      if (!start_watcher_until_one_starts(lock, 0)) return;
      continue;
    }
    const bool full = !killed && full_since();
    int timeout = -1;
    if (full)
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(stuck_at() - std::chrono::steady_clock::now()).count() + 1,
          0, 60'000));
    pollfd ready[2] = {{fd, static_cast<short>(POLLIN | POLLRDHUP | (full ? POLLOUT : 0)), 0},
                       {watch_thread().wake.get(), POLLIN, 0}};
    lock.unlock();
    const int n = ::poll(ready, 2, timeout);
    if (ready[1].revents) {
      std::uint64_t count = 0;
      (void)::read(watch_thread().wake.get(), &count, sizeof count);
    }
    lock.lock();
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOMEM)) continue;
    if (n < 0) return;
    if (watch_ending.load() || watch_thread().closing.load()) return;
    if (watch_fd.load() != fd) continue;
    if (ready[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
      char probe;
      const ssize_t got = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got > 0) {
        (void)::recv(fd, &probe, 1, MSG_DONTWAIT);
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      killed = false;
      if (!replace_dead_watcher(lock, watcher_pid.load())) return;
      continue;
    }
    if (!full_since() || killed) continue;
    if (ready[0].revents & POLLOUT) {
      (void)flush_pending(fd);
      continue;
    }
    // No room came: only a socket full past the bound counts.
    if (std::chrono::steady_clock::now() >= stuck_at()) {
      kill_stuck_watcher();
      killed = true;
    }
  }
}

WatchThread& watch_thread() {
  // Made after the statics it uses, so that it is closed before they go at the program's exit.
  watch_mutex();
  watch_woken();
  told_children();
  pending_messages();
  full_since();
  watcher_pidfd();
  watch_setup();
  instance_token();
  static WatchThread thread;
  return thread;
}

void WatchThread::close() {
  {
    std::lock_guard lock(watch_mutex());
    closing.store(true);
    watch_woken().notify_all();
  }
  wake_up();
  threads.close();
}

}  // namespace

bool start_orphan_watch(const std::filesystem::path& program) {
  std::lock_guard lock(watch_mutex());
  if (!instance_token().empty()) return watch_fd.load() >= 0;
  instance_token() = random_token();
  watch_setup().program = program;
  auto spawned = spawn_watcher(program, instance_token());
  if (spawned) {
    watcher_pid.store(spawned->pid);
    watcher_pidfd() = std::move(spawned->pidfd);
    watch_fd.store(spawned->ours.release());
    watcher_started = std::chrono::steady_clock::now();
  } else {
    // Nothing runs unwatched: robot starts wait for a watcher, tried each second from now on.
    watch_lost.store(true);
    std::cerr << "The watcher could not be started: robot starts are refused until one is, tried again each "
                 "second\n";
  }
  watch_thread().threads.start(watch_the_watcher);
  main_loop_beat_listener().store(&beat_orphan_watch);
  return spawned.has_value();
}

void set_orphan_watchdog(std::chrono::milliseconds bound) {
  std::lock_guard lock(watch_mutex());
  watch_setup().watchdog = bound;
  send_watchdog();
}

void leave_orphan_record(const std::filesystem::path& path) {
  std::lock_guard lock(watch_mutex());
  watch_setup().record = path;
  send_record_target();
}

void beat_orphan_watch(bool running) {
  if (!running) {
    last_beat_ms.store(0);
    // Told for certain (it waits for room, never the loop): a beat missed only costs a
    // release, a missed end could cost the stop of a recording the quit is saving.
    std::lock_guard lock(watch_mutex());
    send_message(Json::object({{"loop_ended", true}}));
    return;
  }
  last_beat_ms.store(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count()));
  // The main loop never waits here: a beat that cannot go at once is skipped, and silence is
  // what the watcher acts on.
  std::unique_lock lock(watch_mutex(), std::try_to_lock);
  const int fd = watch_fd.load();
  if (!lock.owns_lock() || fd < 0) return;
  // Behind messages still waiting: the socket is full, and a beat would only take their room.
  if (!pending_messages().empty()) return;
  if (::send(fd, &kBeatByte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) full_since().reset();
  else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) note_full();
}

void forget_orphan_spawn(std::uint64_t serial) {
  std::lock_guard lock(watch_mutex());
  told_children().erase(serial);
}

void end_orphan_watch() {
  {
    std::lock_guard lock(watch_mutex());
    watch_ending.store(true);
    watch_lost.store(false);
    watch_woken().notify_all();
    Json goodbye = Json::object();
    goodbye["goodbye"] = true;
    // The descriptor stays open: a message sent after this fails quietly instead of reaching
    // whatever might reuse its number.
    send_message(goodbye);
  }
  watch_thread().wake_up();
  watch_thread().threads.close();
  // The goodbye must reach the watcher, or it takes the program's end for a death. One that
  // leaves it unread past the bound reads nothing any more and is ended.
  std::lock_guard lock(watch_mutex());
  const int fd = watch_fd.load();
  const auto until = std::chrono::steady_clock::now() + kStuckWatcher;
  while (fd >= 0 && !flush_pending(fd)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_stuck_watcher();
      break;
    }
    pollfd room{fd, POLLOUT, 0};
    (void)::poll(&room, 1, static_cast<int>(left.count()));
  }
}

bool orphan_watch_lost() { return watch_lost.load() && !watch_ending.load(); }

std::optional<pid_t> orphan_watcher_pid() {
  const pid_t pid = watcher_pid.load();
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

std::optional<std::string> orphan_watch_marker(std::uint64_t serial) {
  if (instance_token().empty()) return std::nullopt;
  return fmt::format("{}={}/{}", kOrphanWatchMarker, instance_token(), serial);
}

void announce_orphan_spawn(std::uint64_t serial, const std::optional<OrphanStop>& stop, std::string_view operation,
                           const std::vector<int>& output_pipes, int exec_pipe, const std::vector<int>& held_fds) {
  std::lock_guard lock(watch_mutex());
  // Kept also while the watcher is lost: the one that takes over is told of it.
  if (instance_token().empty()) return;
  Json message = Json::object();
  message["begin"] = serial;
  if (stop) message["stop"] = stop_message(*stop);
  if (!operation.empty()) message["operation"] = std::string(operation);
  std::vector<int> fds(output_pipes.begin(), output_pipes.begin() + std::min(output_pipes.size(), kMaxPassedFds - 1));
  message["drain"] = fds.size();
  if (exec_pipe >= 0) {
    message["exec"] = true;
    fds.push_back(exec_pipe);
  }
  std::size_t next = 0;
  while (next < held_fds.size() && fds.size() < kMaxPassedFds) fds.push_back(held_fds[next++]);
  send_and_keep(serial, message, fds);
  while (next < held_fds.size()) {
    Json more = Json::object();
    more["keep"] = serial;
    std::vector<int> chunk;
    while (next < held_fds.size() && chunk.size() < kMaxPassedFds) chunk.push_back(held_fds[next++]);
    send_and_keep(serial, more, chunk);
  }
}

void confirm_orphan_spawn(std::uint64_t serial, pid_t pid, int pidfd) {
  std::lock_guard lock(watch_mutex());
  if (instance_token().empty()) return;
  Json message = Json::object();
  message["serial"] = serial;
  message["pid"] = pid;
  send_and_keep(serial, message, pidfd >= 0 ? std::vector<int>{pidfd} : std::vector<int>{});
}

void cancel_orphan_spawn(std::uint64_t serial) {
  std::lock_guard lock(watch_mutex());
  told_children().erase(serial);
  if (watch_fd.load() < 0) return;
  Json message = Json::object();
  message["failed"] = serial;
  send_message(message);
}

}  // namespace studio
