#pragma once
// A window whose web process died asks for the next one only after a pause that grows with
// the recent losses: a machine short of memory, whose killer picks the web process first, is
// not asked for a new one at the worst moment, and a page that cannot live never spins it.
#include <chrono>
#include <cstddef>
#include <deque>

namespace studio {

// The pause after the first loss of a streak; each further loss doubles it, up to the cap.
inline constexpr std::chrono::milliseconds kFirstPageLossPause{1000};
inline constexpr std::chrono::milliseconds kLongestPageLossPause{120000};
// A page that lived this long since its last loss starts a new streak.
inline constexpr std::chrono::minutes kPageLossCalm{10};
// The desktop gives up on a page lost more than this many times within the span.
inline constexpr std::size_t kPageReloadsPerSpan = 3;
inline constexpr std::chrono::seconds kPageLossSpan{120};

class PageLossHistory {
 public:
  using Clock = std::chrono::steady_clock;
  struct Loss {
    std::size_t streak = 0;           // this loss included
    std::size_t within_span = 0;      // losses within kPageLossSpan, this one included
    std::chrono::milliseconds pause{0};
  };
  Loss record(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
  std::size_t streak_ = 0;
};

// The pause before the next web process after the `streak`-th loss in a row (1 for the first).
std::chrono::milliseconds page_loss_pause(std::size_t streak);

}  // namespace studio
