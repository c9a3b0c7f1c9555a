#pragma once
// The application context the shell runs with: identity and the configured windows. Built
// once, on its own thread, before the shell starts.
#include <expected>
#include <string>
#include <vector>

namespace studio {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "/";
  int width = 1280;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  std::string background_color = "#0f172a";
  bool resizable = true;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::vector<WindowConfig> windows;
};

std::expected<AppContext, std::string> build_application_context();

}  // namespace studio
