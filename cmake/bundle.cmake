# The frontend bundle compiled into the program. The frontend's build output (frontend/dist,
# built here with `npm run build` when its packages are installed) is packed by
# tools/bundle_packer.cpp; without a frontend the small fixture bundle of the window tests
# stands in, so the program always builds. The fixture bundle is packed as well: the window
# tests' own executable serves it.
option(STUDIO_BUILD_FRONTEND "Run the frontend's npm build as part of the build" ON)
option(STUDIO_DEVELOPMENT_BUILD "Load pages from the frontend's development server instead of the bundle" OFF)
set(STUDIO_DEV_URL "http://localhost:3000/" CACHE STRING "Development server address of development builds")
set(STUDIO_UPDATER_ENDPOINT "https://cdn.halvex.invalid/updater/latest.json" CACHE STRING
    "Release manifest address of the self-updater")
# A placeholder whose secret key no longer exists: nothing can be signed for it. Release
# builds pass their own public key.
set(STUDIO_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEYzM0YyRDE4QjMwM0E3OQpSV1I1T2pDTDBmSXpUd1N2bGNUcDdPZ2Q4TXZkTy9RMGtuWGdZZFFJTHYvY1g3K01nMEdhS3Mvdgo="
    CACHE STRING "Minisign public key (Base64 of the key file) the self-updater accepts")

target_compile_definitions(studio_core PUBLIC
  STUDIO_DEVELOPMENT_BUILD=$<BOOL:${STUDIO_DEVELOPMENT_BUILD}>
  STUDIO_DEV_URL="${STUDIO_DEV_URL}"
  STUDIO_UPDATER_ENDPOINT="${STUDIO_UPDATER_ENDPOINT}"
  STUDIO_UPDATER_PUBKEY="${STUDIO_UPDATER_PUBKEY}")

add_executable(bundle-packer ${CMAKE_SOURCE_DIR}/tools/bundle_packer.cpp ${CMAKE_SOURCE_DIR}/src/common/html_scripts.cpp
  ${CMAKE_SOURCE_DIR}/src/common/sha256.cpp)
target_include_directories(bundle-packer PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(bundle-packer PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)
if(STUDIO_FUZZ)
  # A build tool, not a fuzz target: no coverage hooks to resolve.
  target_compile_options(bundle-packer PRIVATE -fno-sanitize-coverage=trace-pc)
endif()

set(STUDIO_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(STUDIO_FIXTURE_BUNDLE_DIR ${CMAKE_SOURCE_DIR}/tests/window/fixture_bundle)
set(STUDIO_BUNDLE_GEN_DIR ${CMAKE_BINARY_DIR}/generated/bundle)
set(studio_bundle_input_depends "")

find_program(STUDIO_NPM npm)
if(STUDIO_BUILD_FRONTEND AND EXISTS ${STUDIO_FRONTEND_DIR}/package.json AND EXISTS ${STUDIO_FRONTEND_DIR}/node_modules
   AND STUDIO_NPM)
  # Sources only: node_modules and the build's own output folders would make every build
  # walk tens of thousands of files.
  file(GLOB frontend_children LIST_DIRECTORIES true ${STUDIO_FRONTEND_DIR}/*)
  set(frontend_sources "")
  foreach(child ${frontend_children})
    get_filename_component(child_name ${child} NAME)
    if(child_name MATCHES "^(node_modules|dist|out|\\.next|coverage|test-results)$")
      continue()
    endif()
    if(IS_DIRECTORY ${child})
      file(GLOB_RECURSE child_files CONFIGURE_DEPENDS ${child}/*)
      list(APPEND frontend_sources ${child_files})
    else()
      list(APPEND frontend_sources ${child})
    endif()
  endforeach()
  set(frontend_stamp ${CMAKE_BINARY_DIR}/generated/frontend-build.stamp)
  add_custom_command(
    OUTPUT ${frontend_stamp}
    COMMAND ${CMAKE_COMMAND} -E env STUDIO_CLOUD_ADDRESSES=${STUDIO_CLOUD_ADDRESSES_FILE} ${STUDIO_NPM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${frontend_stamp}
    WORKING_DIRECTORY ${STUDIO_FRONTEND_DIR}
    DEPENDS ${frontend_sources} ${STUDIO_CLOUD_ADDRESSES_FILE} ${CMAKE_SOURCE_DIR}/src/services/setup/setup_percents.json
    COMMENT "Building the frontend (npm run build)"
    VERBATIM USES_TERMINAL)
  set(STUDIO_BUNDLE_INPUT ${STUDIO_FRONTEND_DIR}/dist)
  set(studio_bundle_input_depends ${frontend_stamp})
elseif(EXISTS ${STUDIO_FRONTEND_DIR}/dist/index.html)
  set(STUDIO_BUNDLE_INPUT ${STUDIO_FRONTEND_DIR}/dist)
else()
  message(STATUS "No frontend build output: the program embeds the fixture bundle")
  set(STUDIO_BUNDLE_INPUT ${STUDIO_FIXTURE_BUNDLE_DIR})
endif()

# The packer runs on every build; it rewrites its output only when the input or the packer
# itself changed. TABLES_FUNCTION names the tables' function (default embedded_bundle_tables);
# the other extra arguments are files the packing waits for.
function(studio_pack_bundle target symbol input)
  cmake_parse_arguments(PACK "" "TABLES_FUNCTION" "" ${ARGN})
  set(tables_function_args "")
  if(PACK_TABLES_FUNCTION)
    set(tables_function_args --tables-function ${PACK_TABLES_FUNCTION})
  endif()
  set(cpp ${STUDIO_BUNDLE_GEN_DIR}/${symbol}.cpp)
  set(blob ${STUDIO_BUNDLE_GEN_DIR}/${symbol}.bin)
  add_custom_target(${target}_pack
    COMMAND $<TARGET_FILE:bundle-packer> --input ${input} --output-dir ${STUDIO_BUNDLE_GEN_DIR} --symbol ${symbol}
            ${tables_function_args}
    BYPRODUCTS ${cpp} ${blob}
    DEPENDS bundle-packer ${PACK_UNPARSED_ARGUMENTS}
    COMMENT "Packing ${input}"
    VERBATIM)
  set_source_files_properties(${cpp} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${blob})
  set(${target}_SOURCE ${cpp} PARENT_SCOPE)
endfunction()

studio_pack_bundle(studio_bundle studio_app_bundle ${STUDIO_BUNDLE_INPUT} ${studio_bundle_input_depends})
add_library(studio_bundle STATIC ${studio_bundle_SOURCE})
target_include_directories(studio_bundle PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_dependencies(studio_bundle studio_bundle_pack)
target_link_libraries(studio_core PUBLIC studio_bundle)

# Linked as an object into the window tests' executable, where it takes the place of the
# application bundle's definition.
studio_pack_bundle(studio_fixture_bundle studio_fixture_bundle ${STUDIO_FIXTURE_BUNDLE_DIR})
add_library(studio_fixture_bundle OBJECT ${studio_fixture_bundle_SOURCE})
target_include_directories(studio_fixture_bundle PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_dependencies(studio_fixture_bundle studio_fixture_bundle_pack)
