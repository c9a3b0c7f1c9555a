#pragma once
// A name server that never answers, for a death test's child: the child gets a mount namespace
// of its own in which the resolver's files name only a loopback socket that reads every query
// and never answers (the resolver waits 30 s a try, five tries). Programs the child starts
// inherit it.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace studio::test_support {

// The names asked for so far. A program asks for several names, some before it is ready for a
// signal (its start's own requests), so a wait names the host it waits for.
class AskedNames {
 public:
  bool contains(const std::string& name) const;
  // Forgets every name asked so far, queries still queued at the server too: an earlier
  // program's late query must not pass for the next one's. False when the server did not
  // read the marker query this sends within the bound.
  bool forget(std::chrono::milliseconds bound);

  void add(std::string name);

 private:
  mutable std::mutex mutex_;
  std::condition_variable read_;
  std::set<std::string> names_;
  unsigned markers_sent_ = 0;
  unsigned markers_read_ = 0;
};

using QueryAsked = std::shared_ptr<AskedNames>;

// Failures name the step and the system error.
std::expected<QueryAsked, std::string> silence_the_resolver();

}  // namespace studio::test_support
