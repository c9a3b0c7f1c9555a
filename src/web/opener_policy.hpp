#pragma once
// What the opener may hand to the system: web and mail addresses only, and only the folders
// the program itself names (never a file, nor a program to run).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

class Application;

// http and https addresses with a host, and mailto addresses; no blanks or control characters.
std::expected<void, std::string> check_open_url(std::string_view url);

// The folders pages may open: the log folder, the model cache and the "modules" folder that
// holds the library fork. Folders that cannot be resolved are left out.
std::vector<std::filesystem::path> program_named_folders(Application& app);

// `requested` must name one of `allowed` itself (after resolving links and "..") and be a
// folder. Returns the resolved path.
std::expected<std::filesystem::path, std::string> check_open_path(std::string_view requested,
                                                                  const std::vector<std::filesystem::path>& allowed);

}  // namespace studio
