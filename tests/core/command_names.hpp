/*
 * Gives tests a fixed list of command names to hold the real registration against. The command
 * table test looks up each registered name here, compares its kind with the `sync` flag and uses
 * the index of the entry to check the order of registration. Moving, renaming or re-flagging an
 * entry can therefore make that test fail even though the commands themselves have not changed.
 */
#pragma once
// The full command table: every name in its position, with its kind.
#include <array>
#include <string_view>

namespace studio::test_support {

// One expected command. `sync` is true where the registered kind must be CommandKind::Sync and
// false for another kind. The name is a view that owns no text, so it should refer to a string
// literal, which lives as long as the program.
struct CommandSpec {
  std::string_view name;
  bool sync;
};

// The numbers between the groups are running totals of the entries above them: 16 after the first
// group, 29 after the next 13, and so on up to 112. A new entry means raising the array size, the
// totals below it and, for a sync command, the count of 53 in the command table test. Too many
// entries for the size do not compile, but too few do: the rest are filled with an empty name and
// `sync` false. Put a new command where its registration falls in the order.
inline constexpr std::array<CommandSpec, 112> kAllCommands = {{
    {"get_command_log", false}, {"add_command_log", false}, {"update_command_log", false},
    {"delete_command_log", false}, {"delete_all_command_logs", false}, {"get_command_logs_paginated", false},
    {"get_robot_by_id", false}, {"get_all_robots", false}, {"upsert_robot_template", false},
    {"discover_lan_robots", false}, {"get_owned_robot_by_id", false}, {"get_owned_robot_by_nickname", false},
    {"get_owned_robots", false}, {"add_owned_robot", false}, {"update_owned_robot_nickname", false},
    {"delete_owned_robot", false},
    // 16
    {"read_config", true}, {"write_config", true}, {"read_remote_config", true}, {"write_remote_config", true},
    {"read_calibration", true}, {"write_calibration", true}, {"get_calibration_modified_at", true},
    {"remote_auto_calibrate", false}, {"desktop_get_teleop_calibration_status", true},
    {"desktop_list_serial_ports", false}, {"desktop_auto_calibrate_teleoperator", false},
    {"stop_calibration", false}, {"is_teleoperator_calibration_running", true},
    // 29
    {"start_remote_teleop", false}, {"stop_remote_teleop", true}, {"set_remote_teleop_keys", true},
    {"start_remote_record", false}, {"stop_remote_record", true}, {"start_remote_replay", false},
    {"stop_remote_replay", true}, {"discover_replay_datasets", true}, {"start_remote_rollout", false},
    {"stop_remote_rollout", true}, {"start_remote_inference", false}, {"stop_remote_inference", true},
    {"get_remote_robot_operation", true}, {"get_robot_operations", true},
    // 43
    {"get_app_mode", true}, {"get_log_dir", true}, {"get_lerobot_halvex_dir", true}, {"write_frontend_log", true},
    {"get_frontend_log_tail", true}, {"get_log_tail_all", true}, {"clear_log_dir", true},
    // 50
    {"setup_check", false}, {"setup_run", false}, {"setup_reset", false}, {"desktop_setup_start", true},
    {"desktop_setup_progress", true}, {"setup_desktop_extras_check", false}, {"setup_desktop_extras_run", false},
    {"check_lerobot_update", false}, {"desktop_update_check", false}, {"kiosk_setup_repair", true},
    {"kiosk_setup_update", true}, {"kiosk_update_check", false}, {"kiosk_update_progress", true},
    // 63
    {"start_kiosk_host", false}, {"stop_kiosk_host", false}, {"is_kiosk_host_active", false},
    {"is_kiosk_calibration_running", true}, {"is_kiosk_torque_release_running", true},
    {"start_kiosk_manual_drive", false}, {"is_kiosk_manual_drive_active", true}, {"set_kiosk_manual_drive_keys", true},
    {"stop_kiosk_manual_drive", true},
    {"untorque_kiosk_robot_arms", false}, {"get_system_info", true}, {"get_pi_username", true},
    {"set_pi_password", true}, {"get_ssh_password_changed_status", true}, {"set_ssh_password_changed_status", true},
    {"take_kiosk_comeback_notice", true},
    {"get_kiosk_cloud_pairing_info", true}, {"get_kiosk_cloud_pairing_status", true},
    // 81
    {"scan_wifi_networks", false}, {"connect_to_wifi", false}, {"get_current_wifi_connection", false},
    {"disconnect_from_wifi", false}, {"set_wifi", false}, {"set_access_point", false},
    {"is_access_point_active", false}, {"get_access_point_credentials", true},
    {"save_access_point_credentials", true}, {"desktop_login_via_studio", false},
    {"get_desktop_environment_settings", true}, {"save_desktop_environment_settings", true},
    {"get_kiosk_environment_settings", true}, {"save_kiosk_environment_settings", true},
    // 95
    {"get_battery_data", true}, {"debug_check_updates", false},
    // 97
    {"add_ai_model", false}, {"get_ai_model", false}, {"update_ai_model", false}, {"delete_ai_model", false},
    {"get_ai_models_paginated", false}, {"sync_ai_models_from_cache", false},
    {"download_ai_model_from_huggingface", false}, {"get_ai_model_download_status", true},
    {"cancel_ai_model_download", true}, {"get_ai_model_cache_path", true},
    // 107
    {"discover_upload_datasets", false}, {"get_upload_jobs", false}, {"get_dataset_sync_identity", false},
    {"queue_dataset_metadata", false}, {"transmit_queued_metadata", false},
}};

}  // namespace studio::test_support
