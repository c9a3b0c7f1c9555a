// A child's tree with the watch on: everything carrying exactly its marker, also a helper
// double-forked out of the tree before anything could record it, is of it; a process with
// another serial that begins with this one's, or with no marker, is not.
#include <signal.h>

#include <gtest/gtest.h>

#include "operation_end/watched.hpp"
#include "services/process/tree_stop.hpp"
#include "support/bounded_wait.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

TEST(MarkedTree, AChildsTreeHoldsWhatCarriesItsMarkerAndNothingElse) {
  ASSERT_TRUE(kWatching) << "the orphan watch did not start";
  become_child_subreaper();
  TempDir dir;
  // The child leaves a double-forked helper (deaf to TERM, output on /dev/null) and exits: no
  // descendant, no pipe holder is left to find it by.
  auto child = ChildProcess::spawn(
      {.argv = {"/bin/sh", "-c", helper_lines(dir.path(), "helper", true)}, .stdout_mode = StdioMode::Null,
       .stderr_mode = StdioMode::Null});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->wait_for(kWaitBound)) << "the child to exit";
  const auto marker = orphan_watch_marker((*child)->serial());
  ASSERT_TRUE(marker);
  const auto helper = static_cast<pid_t>(std::stol(read_file(dir.path() / "helper")));
  // Serial 12 beside serial 1: only the whole value names the child.
  auto longer_serial = start_unmarked_process(*marker + "2");
  auto unmarked = start_unmarked_process();
  ASSERT_TRUE(longer_serial && unmarked);

  EXPECT_TRUE((*child)->tree_running()) << "the marked helper is not seen as running";
  stop_group(*child, 300ms);
  EXPECT_FALSE(process_running(helper)) << "the helper outlived its child's stop";
  EXPECT_FALSE((*child)->tree_running());
  EXPECT_TRUE(longer_serial->running()) << "a process of another serial was stopped";
  EXPECT_TRUE(unmarked->running()) << "an unmarked process was stopped";
  for (auto* p : {&*longer_serial, &*unmarked}) p->signal(SIGKILL);
  if (process_running(helper)) ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace studio
