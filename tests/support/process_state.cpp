#include "support/process_state.hpp"

#include <string>

#include "common/file_io.hpp"

namespace studio::test_support {

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = read_process_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::string& line = *stat;
  // The command name may hold blanks and parentheses: the state follows the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace studio::test_support
