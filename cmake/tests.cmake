find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# Helper library shared by the test suites (temporary homes, fake programs, loopback servers).
file(GLOB STUDIO_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(studio_test_support STATIC ${STUDIO_TEST_SUPPORT} ${CMAKE_SOURCE_DIR}/tests/support/support.hpp)
target_include_directories(studio_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
# Loopback HTTP servers of the tests (Debian builds cpp-httplib as a shared library).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Zip fixtures are written with each compression method's own library.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
target_link_libraries(studio_test_support PUBLIC studio_core GTest::gtest GTest::gmock PkgConfig::HTTPLIB
  ZLIB::ZLIB BZip2::BZip2 PkgConfig::ZSTD)
# Test code is built for building fast, not running fast: at -O1 it compiles quicker, and the
# code under test keeps the build's own optimisation.
set(STUDIO_TEST_OPTIMISATION $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
target_compile_options(studio_test_support PRIVATE ${STUDIO_TEST_OPTIMISATION})

# Every test's limit is a backstop for a test that hangs, not the test's own bound (each wait
# in a test has one and names what it waited for). It is CTest's default, not a property of
# each test, so `ctest --timeout N` still sets it for one run. One test is a whole suite, or a
# part of one: the setup suite alone takes near ten minutes on one loaded core.
set(STUDIO_TEST_TIMEOUT 1200 CACHE STRING "Seconds a test may run before CTest stops it, unless ctest --timeout says otherwise")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/DartConfiguration.tcl CONTENT "TimeOut: ${STUDIO_TEST_TIMEOUT}\n")

# One test executable per folder under tests/. A folder holding a file named NETNS opens
# sockets: its suite runs inside a private network namespace with only loopback up. One that
# also holds PIDNS searches or signals processes by command line (stray robot hosts): it gets
# a process namespace of its own as well, so it neither sees nor stops other suites' fakes.
# One that holds SHARDS (a number N) is N tests, each a part of its cases (gtest's sharding):
# a long suite then runs beside the others under `ctest -j` rather than last and alone.
file(GLOB STUDIO_TEST_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir ${STUDIO_TEST_DIRS})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(area ${dir} NAME)
  if(area STREQUAL "support" OR area STREQUAL "window")
    continue()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT srcs)
    continue()
  endif()
  add_executable(test_${area} ${srcs})
  target_link_libraries(test_${area} PRIVATE studio_test_overrides studio_test_support GTest::gtest_main)
  target_compile_options(test_${area} PRIVATE ${STUDIO_TEST_OPTIMISATION})
  set(command $<TARGET_FILE:test_${area}>)
  if(EXISTS ${dir}/NETNS)
    set(command ${CMAKE_SOURCE_DIR}/scripts/netns-run.sh $<TARGET_FILE:test_${area}>)
  endif()
  set(own_pids "")
  if(EXISTS ${dir}/PIDNS)
    set(own_pids ";STUDIO_NETNS_OWN_PIDS=1")
  endif()
  set(shards 1)
  if(EXISTS ${dir}/SHARDS)
    file(STRINGS ${dir}/SHARDS shards LIMIT_COUNT 1)
    if(NOT shards MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "${dir}/SHARDS must hold a number of parts, not '${shards}'")
    endif()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(name ${area})
    set(shard "")
    if(shards GREATER 1)
      math(EXPR part "${index} + 1")
      set(name ${area}.${part})
      set(shard ";GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    endif()
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "STUDIO_INVOKE=$<TARGET_FILE:studio-invoke>;STUDIO_SOURCE_DIR=${CMAKE_SOURCE_DIR};STUDIO_PRODUCT=$<TARGET_FILE:halvex-studio>;STUDIO_BUNDLE_PACKER=$<TARGET_FILE:bundle-packer>${own_pids}${shard}")
  endforeach()
endforeach()

# A page with an inline script, packed by the real packer: the headless tests check its hash
# reaches the page's policy without a window.
studio_pack_bundle(studio_inline_page_bundle studio_inline_page_bundle ${CMAKE_SOURCE_DIR}/tests/app_context/inline_page
                   TABLES_FUNCTION inline_page_bundle_tables)
add_library(studio_inline_page_bundle OBJECT ${studio_inline_page_bundle_SOURCE})
target_include_directories(studio_inline_page_bundle PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_dependencies(studio_inline_page_bundle studio_inline_page_bundle_pack)
target_sources(test_app_context PRIVATE $<TARGET_OBJECTS:studio_inline_page_bundle>)
add_dependencies(test_app_context bundle-packer)

# Developer tool: one command through the real start-up and dispatcher, headless.
add_executable(studio-invoke ${CMAKE_SOURCE_DIR}/tools/studio_invoke.cpp)
target_link_libraries(studio-invoke PRIVATE studio_test_overrides studio_core)
# Its sibling for several commands in one running program (caches, background responders).
add_executable(studio-session ${CMAKE_SOURCE_DIR}/tools/studio_session.cpp)
target_link_libraries(studio-session PRIVATE studio_test_overrides studio_core)

file(GLOB STUDIO_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
foreach(src ${STUDIO_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE studio_test_overrides studio_test_support benchmark::benchmark benchmark::benchmark_main)
endforeach()

# Includes point inward (scripts/check-include-direction.py reads src/, migration/ and tools/);
# its own test plants each kind of outward dependency in a small tree and checks the message.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME include_direction
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check-include-direction.py ${CMAKE_SOURCE_DIR})
add_test(NAME include_direction_catches
         COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/include_direction/check_test.py)
