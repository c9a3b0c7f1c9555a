# The window shell: the only place GTK and WebKit are linked. Without them the headless
# shell stands in, so the core and its tests still build.
file(GLOB_RECURSE STUDIO_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
if(STUDIO_BUILD_GTK_SHELL AND STUDIO_GTK_SOURCES)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_library(studio_shell STATIC ${STUDIO_GTK_SOURCES})
  target_link_libraries(studio_shell PUBLIC studio_core PkgConfig::WEBKIT)
  target_compile_definitions(studio_shell PUBLIC STUDIO_HAVE_GTK_SHELL=1)
else()
  add_library(studio_shell INTERFACE)
  target_link_libraries(studio_shell INTERFACE studio_core)
endif()
