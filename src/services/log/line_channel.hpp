#pragma once
// An unbounded single-consumer channel of text lines: the sender never waits, the receiver
// takes everything queued in one go, and sees the end once every sender is gone and the
// queue is empty.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace studio {

class LineChannel {
 public:
  // False when the receiver has gone (the line is dropped).
  bool send(std::string line) {
    std::unique_lock lock(mutex_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(line));
    bool wake = receiver_waiting_;
    lock.unlock();
    if (wake) changed_.notify_one();
    return true;
  }

  void close_sending() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }

  void close_receiving() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }

  // Moves every queued line into `out` (which it clears first), waiting for at least one;
  // false once the channel is closed and empty.
  bool receive_all(std::deque<std::string>& out) {
    out.clear();
    std::unique_lock lock(mutex_);
    receiver_waiting_ = true;
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    receiver_waiting_ = false;
    if (queue_.empty()) return false;
    out.swap(queue_);
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  bool receiver_waiting_ = false;
};

// The two ends share the channel; dropping the last sender closes it for sending, dropping
// the receiver makes later sends fail.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<LineChannel> c) : channel_(std::move(c)) {}
  LineSender(LineSender&&) = default;
  LineSender& operator=(LineSender&&) = default;
  ~LineSender() {
    if (channel_) channel_->close_sending();
  }
  bool send(std::string line) { return channel_->send(std::move(line)); }

 private:
  std::shared_ptr<LineChannel> channel_;
};

class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<LineChannel> c) : channel_(std::move(c)) {}
  LineReceiver(LineReceiver&&) = default;
  LineReceiver& operator=(LineReceiver&&) = default;
  ~LineReceiver() {
    if (channel_) channel_->close_receiving();
  }
  bool receive_all(std::deque<std::string>& out) { return channel_->receive_all(out); }

 private:
  std::shared_ptr<LineChannel> channel_;
};

inline std::pair<LineSender, LineReceiver> make_line_channel() {
  auto c = std::make_shared<LineChannel>();
  return {LineSender(c), LineReceiver(c)};
}

}  // namespace studio
