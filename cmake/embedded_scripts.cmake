# Scripts the program runs with an outside interpreter, kept as their own source files and
# compiled in as text constants. CMake re-runs when a script changes, so the constant follows.
set(STUDIO_EMBEDDED_GEN_DIR ${CMAKE_BINARY_DIR}/generated/embedded)

# studio_embed_text(<source file> <generated header, relative> <C++ constant name>)
function(studio_embed_text source header constant)
  file(READ ${source} STUDIO_EMBEDDED_TEXT)
  string(FIND "${STUDIO_EMBEDDED_TEXT}" ")studio_embedded\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${source} holds the raw-string delimiter of its embedding")
  endif()
  set(STUDIO_EMBEDDED_CONSTANT ${constant})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/embedded_text.hpp.in ${STUDIO_EMBEDDED_GEN_DIR}/${header} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

studio_embed_text(${CMAKE_SOURCE_DIR}/src/modules/ai_model/python/download_model.py
                  modules/ai_model/download_model_script.hpp kDownloadModelScript)

target_include_directories(studio_core PRIVATE ${STUDIO_EMBEDDED_GEN_DIR})
