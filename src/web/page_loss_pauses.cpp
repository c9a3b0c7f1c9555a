/*
 * Keeps the times of recent page losses and derives from them the streak, the count within the
 * span and the next pause.
 */
#include "web/page_loss_pauses.hpp"

#include <algorithm>

#include "common/doubling_pause.hpp"

namespace studio {

std::chrono::milliseconds page_loss_pause(std::size_t streak) {
  return doubled_pause(streak, kFirstPageLossPause, kLongestPageLossPause);
}

PageLossHistory::Loss PageLossHistory::record(Clock::time_point now) {
  if (!recent_.empty() && now - recent_.back() >= kPageLossCalm) streak_ = 0;
  ++streak_;
  while (!recent_.empty() && now - recent_.front() > std::chrono::duration_cast<Clock::duration>(kPageLossCalm))
    recent_.pop_front();
  recent_.push_back(now);
  // Losses at 0, 60 and 150 s give a streak of 3 but a count of 2, as the first is 150 s old.
  const auto within = static_cast<std::size_t>(
      std::count_if(recent_.begin(), recent_.end(), [&](Clock::time_point at) { return now - at <= kPageLossSpan; }));
  return {streak_, within, page_loss_pause(streak_)};
}

}  // namespace studio
