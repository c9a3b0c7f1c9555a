/*
 * Keeps track of which robots are held by sessions and carries each session from start to stop. A
 * robot's key moves through three maps: starting_ while a start is reserved, entries_ once
 * insert() is called, and ending_ from take_for_stop() until finish_stop(). All three, with the
 * quitting flag and the count of starts under way, are read and changed under mutex_, while slow
 * work such as waiting or stopping children happens outside it. At shutdown, stop_all() refuses
 * new starts and stops sessions in rounds, and close() ends what is left.
 */
#include "modules/control/services/session/session_registry.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "common/text.hpp"
#include "services/process/child_process.hpp"
#include "services/process/tree_stop.hpp"

namespace studio {
using namespace std::chrono_literals;

void SessionEntry::discard_shared_file() {
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lock(file_mutex_);
    // Taking the path out under the lock means that of several callers only one unlinks the file;
    // the rest find nothing.
    file = std::exchange(shared_file_, std::nullopt);
  }
  // Errors are ignored: the file may already be gone.
  if (file) ::unlink(file->c_str());
}

std::shared_ptr<std::mutex> SessionRegistry::start_lock(const std::string& nickname) {
  std::lock_guard lock(start_locks_mutex_);
  auto& slot = start_locks_[robot_key(nickname)];
  // The mutex is made on first use and its slot stays, so later starts on the same robot share it.
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::optional<StartReservation> SessionRegistry::reserve_start(const std::string& nickname) {
  // A session still ending holds the robot too: a stop may have taken it out after the
  // caller's wait for endings.
  const std::string key = robot_key(nickname);
  // The lambda reads both maps without locking, so it has to run with mutex_ held, which is why
  // the mutex is passed along.
  return StartReservation::reserve(mutex_, starting_, key,
                                   [&] { return entries_.count(key) > 0 || ending_.count(key) > 0; });
}

bool SessionRegistry::busy(const std::string& nickname) {
  const std::string key = robot_key(nickname);
  std::lock_guard lock(mutex_);
  return entries_.count(key) || starting_.count(key) || ending_.count(key);
}

SessionRegistry::Claim SessionRegistry::claim(const std::string& nickname) {
  const std::string key = robot_key(nickname);
  std::lock_guard lock(mutex_);
  if (starting_.count(key)) return Claim::Active;
  // Unlike busy(), this does not count an entry whose child and whole process tree have exited, so
  // a crashed session reads as None although it is still listed.
  if (auto it = entries_.find(key); it != entries_.end() && !gone(*it->second.entry)) return Claim::Active;
  return ending_.count(key) ? Claim::Ending : Claim::None;
}

bool SessionRegistry::gone(const SessionEntry& entry) {
  // A child that crashed gives up its robot at once, not at the monitor's next look; its
  // entry stays for the monitor (its events, its row) and for a start that replaces it.
  return entry.child && entry.child->try_wait() && !entry.child->tree_running();
}

bool SessionRegistry::any_busy() {
  std::lock_guard lock(mutex_);
  // The counter covers a start that has begun but has no reservation or entry yet.
  return !entries_.empty() || !starting_.empty() || !ending_.empty() || starts_under_way_ > 0;
}

std::optional<SessionRegistry::OtherRobot> SessionRegistry::other_robot(const std::string& nickname) {
  const std::string key = robot_key(nickname);
  std::lock_guard lock(mutex_);
  for (const auto& [other, named] : entries_)
    if (other != key && !gone(*named.entry)) return OtherRobot{named.nickname, false};
  for (const auto& [other, end] : ending_)
    if (other != key) return OtherRobot{other, true};
  return std::nullopt;
}

std::optional<SessionRegistry::StartUnderWay> SessionRegistry::begin_start() {
  std::lock_guard lock(mutex_);
  if (quitting_) return std::nullopt;
  ++starts_under_way_;
  // Built in place, since the token's destructor lowers the count and a discarded temporary could
  // lower it too early.
  return std::optional<StartUnderWay>(std::in_place, *this);
}

SessionRegistry::StartUnderWay::~StartUnderWay() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex_);
  --registry_->starts_under_way_;
}

std::shared_ptr<SessionEntry> SessionRegistry::find(const std::string& nickname) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(robot_key(nickname));
  return it == entries_.end() ? nullptr : it->second.entry;
}

std::size_t SessionRegistry::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void SessionRegistry::insert(const std::string& nickname, std::shared_ptr<SessionEntry> entry) {
  std::lock_guard lock(mutex_);
  entries_[robot_key(nickname)] = Named{trim_unicode_whitespace(nickname), std::move(entry)};
}

bool SessionRegistry::remove_if_current(const std::string& nickname, const std::shared_ptr<SessionEntry>& entry) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(robot_key(nickname));
  // The entry is compared as well as the key, so a late caller holding an old session cannot
  // remove the one that replaced it.
  if (it == entries_.end() || it->second.entry != entry) return false;
  entries_.erase(it);
  return true;
}

std::shared_ptr<SessionEntry> SessionRegistry::take_for_stop(const std::string& nickname,
                                                             const std::shared_ptr<SessionEnd>& end) {
  const std::string key = robot_key(nickname);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  auto entry = std::move(it->second.entry);
  entries_.erase(it);
  // Both maps change under one lock, so the robot never looks free in between. A second stop finds
  // no entry and gets null.
  ending_[key] = end;
  return entry;
}

void SessionRegistry::finish_stop(const std::string& nickname, const std::shared_ptr<SessionEnd>& end) {
  {
    std::lock_guard lock(mutex_);
    // Only this stop's own end is erased; a later stop may have put another under the same key.
    // Waiters are woken after the erase, so they no longer find this end in the map.
    if (auto it = ending_.find(robot_key(nickname)); it != ending_.end() && it->second == end) ending_.erase(it);
  }
  end->finish();
}

void SessionRegistry::wait_for_ending(const std::string& nickname, std::chrono::milliseconds timeout) {
  std::shared_ptr<SessionEnd> end;
  {
    std::lock_guard lock(mutex_);
    auto it = ending_.find(robot_key(nickname));
    if (it != ending_.end()) end = it->second;
  }
  // The wait is done without mutex_, which finish_stop() needs before it can wake anyone. A
  // timeout is not reported, so the caller must still check the robot.
  if (end) end->wait_for(timeout);
}

std::vector<std::string> SessionRegistry::nicknames() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [key, named] : entries_) names.push_back(named.nickname);
  return names;
}

bool SessionRegistry::wait_until_settled(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (any_busy() || threads_.count() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void SessionRegistry::stop_all(std::chrono::milliseconds limit,
                               const std::function<void(const std::string&)>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(mutex_);
    // Set before the first round, so begin_start() refuses from here on. Starts already under way
    // may still add sessions, hence the repeated rounds: with a limit of 250 ms and quick stops,
    // they begin near 0, 100 and 200 ms. Even a limit of 0 gets one round.
    quitting_ = true;
  }
  do {
    for (const auto& nickname : nicknames()) stop(nickname);
  } while (!wait_until_settled(100ms) && std::chrono::steady_clock::now() < deadline);
}

void SessionRegistry::close() {
  // Nothing goes on driving a robot unsupervised once its owner is gone.
  std::vector<std::shared_ptr<SessionEntry>> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, named] : entries_) running.push_back(named.entry);
  }
  std::vector<std::jthread> reaps;
  for (auto& entry : running) {
    entry->stop();
    if (!entry->child) continue;
    entry->child->signal_tree(SIGTERM);
    // Side by side: the close takes one reap limit, not one per session.
    reaps.emplace_back([child = entry->child, limit = timings.reap_limit] { reap_after_kill(child, limit); });
  }
  // Clearing joins the reaping threads, so the children are dealt with before threads_ is closed.
  reaps.clear();
  threads_.close();
}

RobotOperations::Holds SessionRegistry::holds(const std::string& nickname) {
  // The weak pointer keeps this callback from extending the registry's life; once the registry is
  // gone, the robot reads as released.
  return [weak = weak_from_this(), nickname] {
    auto held = weak.lock();
    switch (held ? held->claim(nickname) : Claim::None) {
      case Claim::Active: return RobotHold::Running;
      case Claim::Ending: return RobotHold::Ending;
      case Claim::None: break;
    }
    return RobotHold::Released;
  };
}

}  // namespace studio
