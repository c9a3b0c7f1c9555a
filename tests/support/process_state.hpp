#pragma once
// Whether a process the test knows by pid still runs. A zombie has ended: nobody may reap it
// (a pid 1 that does not, in a process namespace of its own), and kill(pid, 0) still answers
// for it, so that question would wait for ever on a process that is long gone.
#include <sys/types.h>

namespace studio::test_support {

// False once the process has ended, reaped or not (its /proc/<pid>/stat state is Z or X, or
// it has none).
bool process_running(pid_t pid);

}  // namespace studio::test_support
