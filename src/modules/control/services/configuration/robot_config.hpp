#pragma once
// The two settings files of a robot's cache directory: config.json (arms and cameras) and
// remote_config.json (what the remote-control requests are filled from).
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "common/json_codec.hpp"

namespace studio {

struct Arm {
  std::string port;
};

struct Camera {
  std::string type;
  std::uint32_t camera_index = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string color_mode;
};

struct Config {
  std::map<std::string, Arm> leader_arms;
  std::map<std::string, Arm> follower_arms;
  std::map<std::string, Camera> cameras;
};

struct RemoteConfig {
  std::string remote_ip;
  std::string remote_port;
  std::string left_arm_port;
  std::string right_arm_port;
  std::string keyboard;
  std::uint32_t fps = 0;
  bool display_data = false;
  bool record_rollout_data = true;
};

template <>
struct RecordFields<Arm> {
  static constexpr std::string_view name = "Arm";
  static constexpr auto fields = std::make_tuple(field("port", &Arm::port));
};

template <>
struct RecordFields<Camera> {
  static constexpr std::string_view name = "Camera";
  static constexpr auto fields =
      std::make_tuple(field("type", &Camera::type), field("camera_index", &Camera::camera_index),
                      field("fps", &Camera::fps), field("width", &Camera::width), field("height", &Camera::height),
                      field("color_mode", &Camera::color_mode));
};

template <>
struct RecordFields<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto fields =
      std::make_tuple(field("leader_arms", &Config::leader_arms), field("follower_arms", &Config::follower_arms),
                      field("cameras", &Config::cameras));
};

template <>
struct RecordFields<RemoteConfig> {
  static constexpr std::string_view name = "RemoteConfig";
  static constexpr auto fields = std::make_tuple(
      field("remote_ip", &RemoteConfig::remote_ip), field("remote_port", &RemoteConfig::remote_port),
      field("left_arm_port", &RemoteConfig::left_arm_port), field("right_arm_port", &RemoteConfig::right_arm_port),
      field("keyboard", &RemoteConfig::keyboard), field("fps", &RemoteConfig::fps),
      field_with_default("display_data", &RemoteConfig::display_data),
      field_with_default("record_rollout_data", &RemoteConfig::record_rollout_data));
};

// A record taken from a command argument. The frontend's argument object has already been
// merged into one map, so a key given twice there means its later value; files, read
// through the plain codec, reject the repetition instead.
template <class T>
struct LaterKeyWins {
  T value;
};

// Keeps the last member of every repeated key, recursively.
Json keep_last_of_repeated_keys(const Json& value);

template <class T>
struct JsonCodec<LaterKeyWins<T>> {
  static std::string expecting() { return JsonCodec<T>::expecting(); }
  static std::expected<LaterKeyWins<T>, std::string> read(const Json& v) {
    auto inner = JsonCodec<T>::read(keep_last_of_repeated_keys(v));
    if (!inner) return std::unexpected(inner.error());
    return LaterKeyWins<T>{std::move(*inner)};
  }
  static Json write(const LaterKeyWins<T>& v) { return JsonCodec<T>::write(v.value); }
};

}  // namespace studio
