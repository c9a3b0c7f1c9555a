# The core files the fuzz targets link. Under the sanitizers every file compiles slowly, so the
# fuzz build compiles only these; a target that comes to need another file fails to link
# until it is added here.
set(STUDIO_FUZZ_CORE_SOURCES
  src/common/file_io.cpp
  src/common/json.cpp
  src/common/random_name.cpp
  src/common/robot_key.cpp
  src/common/replace_file.cpp
  src/common/sha256.cpp
  src/common/text.cpp
  src/common/unicode_fold.cpp
  src/core/application.cpp
  src/core/command_table.cpp
  src/core/owned_threads.cpp
  src/core/runtime.cpp
  src/core/supervisor_notice.cpp
  src/modules/control/services/kiosk_control/discovery_responder_service.cpp
  src/modules/control/services/kiosk_control/kiosk_host_activity.cpp
  src/modules/control/services/session/robot_locks.cpp
  src/modules/control/services/session/robot_operations.cpp
  src/modules/control/services/session/serial_port_identity.cpp
  src/modules/control/services/session/session_registry.cpp
  src/modules/robot/services/discovery_reply.cpp
  src/modules/robot/services/ipv4_address.cpp
  src/modules/status/services/battery/battery_data.cpp
  src/modules/status/services/battery/battery_program.cpp
  src/modules/status/services/battery/battery_service.cpp
  src/services/directory/directory_service.cpp
  src/services/process/child_process.cpp
  src/services/process/marked_processes.cpp
  src/services/process/orphan_record.cpp
  src/services/process/orphan_watch.cpp
  src/services/process/pipe_holders.cpp
  src/services/process/process_tree.cpp
  src/services/process/program_runner.cpp
  src/services/process/tree_stop.cpp
  src/services/setup/zip_extractor.cpp
  src/shell/headless/headless_shell.cpp)
list(TRANSFORM STUDIO_FUZZ_CORE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
