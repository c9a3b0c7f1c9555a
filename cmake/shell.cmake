# The window shell: the only place GTK and WebKit are linked. Without them the headless
# shell stands in, so the core and its tests still build.
file(GLOB_RECURSE STUDIO_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
if(STUDIO_BUILD_GTK_SHELL AND STUDIO_GTK_SOURCES)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_library(studio_shell STATIC ${STUDIO_GTK_SOURCES})
  target_link_libraries(studio_shell PUBLIC studio_core PkgConfig::WEBKIT)
  target_compile_definitions(studio_shell PUBLIC STUDIO_HAVE_GTK_SHELL=1)

  if(STUDIO_BUILD_TESTS)
    # The real program serving the fixture bundle, for the browser tests of tests/window.
    add_executable(halvex-studio-window-test ${CMAKE_SOURCE_DIR}/tests/window/window_test_main.cpp
                   $<TARGET_OBJECTS:studio_fixture_bundle>)
    add_dependencies(halvex-studio-window-test studio_fixture_bundle)
    target_link_libraries(halvex-studio-window-test PRIVATE studio_test_overrides studio_core studio_shell)
    # The same with the program's own bundle, for the browser tests of the frontend.
    add_executable(halvex-studio-app-window-test ${CMAKE_SOURCE_DIR}/tests/window/window_test_main.cpp)
    target_link_libraries(halvex-studio-app-window-test PRIVATE studio_test_overrides studio_core studio_shell)
    # The bare program the start-up benchmark compares against.
    add_executable(bare-webview-bench ${CMAKE_SOURCE_DIR}/bench/window/bare_webview.cpp)
    target_link_libraries(bare-webview-bench PRIVATE PkgConfig::WEBKIT)
    # Watches the screen from outside the program under test, for the first-paint benchmark.
    pkg_check_modules(XSCREEN REQUIRED IMPORTED_TARGET x11 xext)
    add_executable(screen-watch ${CMAKE_SOURCE_DIR}/bench/window/screen_watch.cpp)
    target_link_libraries(screen-watch PRIVATE PkgConfig::XSCREEN)
  endif()
else()
  add_library(studio_shell INTERFACE)
  target_link_libraries(studio_shell INTERFACE studio_core)
endif()
