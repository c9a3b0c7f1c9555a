#include "services/process/comeback_notice.hpp"

#include <mutex>

namespace studio {

namespace {

std::mutex notice_mutex;
std::optional<std::string> held_notice;  // guarded by notice_mutex

}  // namespace

std::string comeback_notice_text(const std::optional<std::vector<std::string>>& stopped) {
  std::string text = "The studio stopped unexpectedly and was started again.";
  if (!stopped) return text;
  if (stopped->empty()) return text + " No robot operation was running.";
  text += " Stopped: ";
  for (std::size_t i = 0; i < stopped->size(); ++i) {
    if (i > 0) text += i + 1 == stopped->size() ? " and " : ", ";
    text += (*stopped)[i];
  }
  return text + ".";
}

void hold_comeback_notice(std::string text) {
  std::lock_guard lock(notice_mutex);
  held_notice = std::move(text);
}

std::optional<std::string> take_comeback_notice() {
  std::lock_guard lock(notice_mutex);
  auto notice = std::move(held_notice);
  held_notice.reset();
  return notice;
}

}  // namespace studio
