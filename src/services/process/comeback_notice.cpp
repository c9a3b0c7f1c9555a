/*
 * Builds the sentences shown after an unexpected stop and keeps one notice until it is taken. Both
 * text builders pass a present list to stopped_sentence, where an empty list means nothing ran;
 * nullopt means there is no record and is handled before that call. The notice is a single slot
 * under a mutex, so a later hold replaces an untaken one.
 */
#include "services/process/comeback_notice.hpp"

#include <mutex>

namespace studio {

namespace {

std::mutex notice_mutex;
std::optional<std::string> held_notice;  // guarded by notice_mutex

// " No robot operation was running." or " Stopped: a, b and c."
std::string stopped_sentence(const std::vector<std::string>& stopped) {
  if (stopped.empty()) return " No robot operation was running.";
  std::string text = " Stopped: ";
  for (std::size_t i = 0; i < stopped.size(); ++i) {
    if (i > 0) text += i + 1 == stopped.size() ? " and " : ", ";
    text += stopped[i];
  }
  return text + ".";
}

}  // namespace

std::string comeback_notice_text(const std::optional<std::vector<std::string>>& stopped) {
  std::string text = "The studio stopped unexpectedly and was started again.";
  return stopped ? text + stopped_sentence(*stopped) : text;
}

std::string comeback_pause_text(const std::optional<std::vector<std::string>>& stopped, std::chrono::milliseconds left,
                                const std::string& at) {
  std::string text = "The studio stopped unexpectedly.";
  text += stopped ? stopped_sentence(*stopped) : " What it ran is being stopped.";
  if (left.count() <= 0) return text + " It starts again in a moment.";
  // Rounds up, so a wait still running never reads as 0 seconds: 1 ms and 1000 ms give 1, 1001 ms
  // gives 2.
  const auto seconds = (left.count() + 999) / 1000;
  text += " It starts again in " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  return text + (at.empty() ? "." : " (at " + at + ").");
}

void hold_comeback_notice(std::string text) {
  std::lock_guard lock(notice_mutex);
  held_notice = std::move(text);
}

std::optional<std::string> take_comeback_notice() {
  std::lock_guard lock(notice_mutex);
  auto notice = std::move(held_notice);
  // Moving from an optional leaves it engaged, so without this reset the next call would return a
  // notice again.
  held_notice.reset();
  return notice;
}

}  // namespace studio
