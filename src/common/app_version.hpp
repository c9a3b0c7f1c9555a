#pragma once
// The one application version: the project version of the build (CMakeLists.txt). The shell
// reports it, and the update offer, the diagnostic check and the self-updater compare releases
// against it, so an offered release is one the installer will install.
namespace studio {

extern const char kAppVersion[];

}  // namespace studio
