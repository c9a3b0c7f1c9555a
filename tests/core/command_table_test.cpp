/*
 * Registers the commands into a CommandTable and compares it with kAllCommands: each registered
 * name must be listed, have the same kind and come in the same relative order. Listed names that
 * are not registered do not fail the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "command_names.hpp"
#include "main/command_registry.hpp"
#include "core/command_table.hpp"
#include "shell/headless/headless_shell.hpp"

namespace studio {
namespace {

using test_support::kAllCommands;

TEST(CommandTable, EveryRegisteredCommandIsInTheTableWithItsKind) {
  CommandTable table;
  register_all_commands(table);
  auto names = table.names();
  ASSERT_FALSE(names.empty());
  int sync_count = 0;
  // A bool adds 0 or 1, so the sum counts the sync entries.
  for (const auto& spec : kAllCommands) sync_count += spec.sync;
  EXPECT_EQ(sync_count, 53);

  for (const auto& name : names) {
    auto spec = std::find_if(kAllCommands.begin(), kAllCommands.end(), [&](const auto& s) { return s.name == name; });
    ASSERT_NE(spec, kAllCommands.end()) << "registered command not in the table: " << name;
    EXPECT_EQ(*table.kind_of(name) == CommandKind::Sync, spec->sync) << name;
  }
  // Registration keeps the table's relative order.
  std::vector<std::size_t> positions;
  // Gaps are allowed: positions 0, 3, 7 pass, while 3, 0 fails.
  for (const auto& name : names) {
    auto it = std::find_if(kAllCommands.begin(), kAllCommands.end(), [&](const auto& s) { return s.name == name; });
    positions.push_back(static_cast<std::size_t>(it - kAllCommands.begin()));
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

TEST(CommandTable, RegisteringANameTwiceIsAProgrammingError) {
  CommandTable table;
  table.sync("x", [] { return 1; });
  // A repeated name throws instead of replacing the first handler.
  EXPECT_THROW(table.sync("x", [] { return 2; }), std::logic_error);
}

}  // namespace
}  // namespace studio
