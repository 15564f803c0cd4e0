# The pinned llama.cpp, built once per machine by scripts/fetch-llama.sh into
#   ${XDG_CACHE_HOME:-~/.cache}/karvelt/llama.cpp/<commit>
# and found here as a CMake package. KARVELT_LLAMA_PREFIX overrides the folder.
#
# Defines, when KARVELT_WITH_LLAMA is ON:
#   karvelt_llama             an interface target: llama.cpp's libraries, its headers
#                             as system headers, KARVELT_HAVE_LLAMA=1
#   KARVELT_LLAMA_VOCAB       the vocabulary file the test model borrows its tokenizer from
#   karvelt_add_tiny_model(<target> <output> [generator options...])
#                             a target that writes a random test model with that tokenizer
option(KARVELT_WITH_LLAMA "Build the in-process model engine against the pinned llama.cpp" ON)
set(KARVELT_LLAMA_PREFIX "" CACHE PATH "Install folder of the pinned llama.cpp (empty: the cache folder fetch-llama.sh fills)")

if(NOT KARVELT_WITH_LLAMA)
  return()
endif()

file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/llama.pin _karvelt_llama_pin REGEX "^LLAMA_COMMIT=")
string(REGEX REPLACE "^LLAMA_COMMIT=" "" KARVELT_LLAMA_COMMIT "${_karvelt_llama_pin}")
if(NOT KARVELT_LLAMA_COMMIT MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "scripts/llama.pin names no LLAMA_COMMIT")
endif()

if(KARVELT_LLAMA_PREFIX)
  set(_karvelt_llama_prefix "${KARVELT_LLAMA_PREFIX}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_karvelt_llama_prefix "$ENV{XDG_CACHE_HOME}/karvelt/llama.cpp/${KARVELT_LLAMA_COMMIT}")
else()
  set(_karvelt_llama_prefix "$ENV{HOME}/.cache/karvelt/llama.cpp/${KARVELT_LLAMA_COMMIT}")
endif()

find_package(llama CONFIG QUIET PATHS "${_karvelt_llama_prefix}" NO_DEFAULT_PATH)
if(NOT llama_FOUND)
  message(FATAL_ERROR
    "llama.cpp ${KARVELT_LLAMA_COMMIT} not found in ${_karvelt_llama_prefix}.\n"
    "Build it once with `bash scripts/fetch-llama.sh` (install-deps.sh runs it), "
    "or configure with -DKARVELT_WITH_LLAMA=OFF for a build whose local engine never loads.")
endif()
message(STATUS "llama.cpp ${KARVELT_LLAMA_COMMIT} from ${_karvelt_llama_prefix}")

# The static CPU backend uses OpenMP; the imported ggml targets name it, but the
# package may not have found it in this project yet.
find_package(OpenMP REQUIRED COMPONENTS C CXX)

add_library(karvelt_llama INTERFACE)
target_link_libraries(karvelt_llama INTERFACE llama ggml::ggml ggml::ggml-base OpenMP::OpenMP_CXX)
get_target_property(_karvelt_llama_includes llama INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(karvelt_llama SYSTEM INTERFACE ${_karvelt_llama_includes})
target_compile_definitions(karvelt_llama INTERFACE KARVELT_HAVE_LLAMA=1)

set(KARVELT_LLAMA_VOCAB "${_karvelt_llama_prefix}/share/karvelt/ggml-vocab-llama-spm.gguf")
if(NOT EXISTS "${KARVELT_LLAMA_VOCAB}")
  message(FATAL_ERROR "${KARVELT_LLAMA_VOCAB} is missing; remove ${_karvelt_llama_prefix} and run scripts/fetch-llama.sh again")
endif()

# The generator of random test models (tests/fixtures/make_tiny_gguf.cpp).
if(NOT TARGET make_tiny_gguf)
  add_executable(make_tiny_gguf ${CMAKE_SOURCE_DIR}/tests/fixtures/make_tiny_gguf.cpp)
  target_link_libraries(make_tiny_gguf PRIVATE karvelt_llama)
  target_compile_options(make_tiny_gguf PRIVATE ${KARVELT_WARNINGS})
endif()

function(karvelt_add_tiny_model target output)
  add_custom_command(OUTPUT ${output}
    COMMAND make_tiny_gguf ${KARVELT_LLAMA_VOCAB} ${output} ${ARGN}
    DEPENDS make_tiny_gguf ${KARVELT_LLAMA_VOCAB}
    COMMENT "Writing random test model ${output}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()
