// After a page loss the next web process comes after a pause that grows with the losses in a
// row: a second, then a few, then longer, never more than two minutes; a page that lived
// calmly long enough starts again at a second. The desktop still counts its losses in two
// minutes to give up.
#include <gtest/gtest.h>

#include "web/page_loss_pauses.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;

TEST(PageLossPauses, GrowWithTheLossesInARowAndStartOverAfterACalm) {
  struct Step {
    std::chrono::seconds at;  // when the loss came
    std::size_t streak;
    std::size_t within_span;
    std::chrono::milliseconds pause;
  };
  // Each loss comes as soon as the page is back after its pause, until the calm.
  const Step steps[] = {
      {0s, 1, 1, 1s},       {1s, 2, 2, 2s},      {3s, 3, 3, 4s},       {7s, 4, 4, 8s},
      {15s, 5, 5, 16s},     {31s, 6, 6, 32s},    {63s, 7, 7, 64s},     {127s, 8, 5, 120s},
      {247s, 9, 2, 120s},   {367s, 10, 2, 120s}, {977s, 1, 1, 1s},     {978s, 2, 2, 2s},
  };
  PageLossHistory history;
  const auto start = PageLossHistory::Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE("loss at " + std::to_string(step.at.count()) + " s");
    const auto loss = history.record(start + step.at);
    EXPECT_EQ(loss.streak, step.streak);
    EXPECT_EQ(loss.within_span, step.within_span);
    EXPECT_EQ(loss.pause, step.pause);
  }
}

}  // namespace
}  // namespace studio
