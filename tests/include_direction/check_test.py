#!/usr/bin/env python3
"""The include-direction check against small trees, each planting one kind of outward
dependency; the check must name it with its own message (a crash names nothing)."""
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECK = HERE.parents[1] / "scripts" / "check-include-direction.py"
FIXTURES = HERE / "fixtures"

CONTROL = "src/modules/control/services"
CASES = {
    "outward": ["src/services/log/log_service.hpp:2: includes modules/log/command_log.hpp "
                "(services may not depend on modules)"],
    "angle": ["src/core/shell.hpp:4: includes web/app_context.hpp (core may not depend on web)"],
    "header_h": ["src/common/legacy.h:2: includes core/application.hpp (common may not depend on core)"],
    "forward": ["src/core/shell.hpp:4: declares AppContext, a type of web (core may not depend on web)"],
    "migration": [
        "src/database/database_manager.cpp:2: includes migration/src/migrator.hpp "
        "(database may not depend on migration)",
        "includes run in a ring: migration/ -> src/database/ -> migration/ "
        "(migration/src/migrator.hpp includes src/database/connection.hpp; "
        "src/database/database_manager.cpp includes migration/src/migrator.hpp)",
    ],
    "module_ring": [
        "includes run in a ring: src/modules/log/ -> src/modules/robot/ -> src/modules/log/ "
        "(src/modules/log/command_log.hpp includes src/modules/robot/robot.hpp; "
        "src/modules/robot/robot.hpp includes src/modules/log/command_log.hpp)",
    ],
    "folder_ring": [
        f"includes run in a ring: {CONTROL}/remote_control/ -> {CONTROL}/session/ -> {CONTROL}/remote_control/ "
        f"({CONTROL}/remote_control/remote_teleop_service.cpp includes {CONTROL}/session/supervised_session.hpp; "
        f"{CONTROL}/session/supervised_session.hpp includes {CONTROL}/remote_control/remote_command_runtime.hpp)",
    ],
    "file_ring": [
        "includes run in a ring: src/core/application.hpp -> src/core/command_table.hpp -> "
        "src/core/application.hpp (src/core/application.hpp includes src/core/command_table.hpp; "
        "src/core/command_table.hpp includes src/core/application.hpp)",
    ],
    "stray": ["src/extras/helper.cpp: folder extras has no place in the layers"],
    # System headers, comments, strings, nested and friend declarations, a relative include,
    # main seeing the migrations and the tools seeing main: nothing points outward.
    "clean": [],
}


def run_check(tree):
    return subprocess.run([sys.executable, str(CHECK), str(tree)], capture_output=True, text=True, timeout=120)


class IncludeDirection(unittest.TestCase):
    def test_each_planted_dependency_is_named(self):
        for fixture, expected in CASES.items():
            with self.subTest(fixture=fixture):
                done = run_check(FIXTURES / fixture)
                self.assertEqual(done.stderr, "")
                self.assertEqual(done.stdout.splitlines(), expected)
                self.assertEqual(done.returncode, 1 if expected else 0)

    def test_every_fixture_has_a_case(self):
        self.assertEqual(sorted(p.name for p in FIXTURES.iterdir()), sorted(CASES))


if __name__ == "__main__":
    unittest.main()
