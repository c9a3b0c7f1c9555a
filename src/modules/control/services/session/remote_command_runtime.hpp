#pragma once
// What a library command needs besides its arguments: the uv program, the library fork's
// checkout as working directory, and the environment with the virtual environment in it.
#include <expected>
#include <map>
#include <string>

namespace studio {

class Application;

struct RemoteCommandRuntime {
  std::string uv_program;
  std::string working_dir;
  // The program's whole environment with VIRTUAL_ENV, PATH and DISPLAY set for the library.
  std::map<std::string, std::string> env;
};

// Resolved afresh for every library command.
std::expected<RemoteCommandRuntime, std::string> resolve_uv_runtime(Application& app);

// The environment part alone, from the checkout, its program directory and the program's PATH
// (nullptr when unset); entries of `base` that are not valid UTF-8 are left out.
std::map<std::string, std::string> build_runtime_env(char** base, const std::string& checkout,
                                                     const std::string& venv_bin, const char* path_env);

}  // namespace studio
