# Fuzz targets: libFuzzer's driver (from clang's runtime) linked to g++-built code whose
# trace-pc calls feed the counters in fuzz/support.
file(GLOB STUDIO_LIBFUZZER /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
if(NOT STUDIO_LIBFUZZER)
  message(FATAL_ERROR "libFuzzer runtime not found (Debian package libclang-rt-14-dev)")
endif()
list(GET STUDIO_LIBFUZZER 0 STUDIO_LIBFUZZER)

add_library(studio_fuzz_counters OBJECT ${CMAKE_SOURCE_DIR}/fuzz/support/coverage_counters.cpp)
target_compile_options(studio_fuzz_counters PRIVATE -fno-sanitize-coverage=trace-pc -fno-sanitize=all)

file(GLOB STUDIO_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${STUDIO_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src} $<TARGET_OBJECTS:studio_fuzz_counters>)
  target_link_libraries(${name} PRIVATE studio_test_overrides studio_core ${STUDIO_LIBFUZZER})
  # libFuzzer ships an empty trace-pc hook; ours comes first and wins.
  target_link_options(${name} PRIVATE -Wl,--allow-multiple-definition)
endforeach()
