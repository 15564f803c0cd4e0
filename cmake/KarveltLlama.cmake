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
# and attaches llama.cpp to the local_ai floor, the tests (with the tiny test model)
# and the engine benchmark. Included at the end of the top-level CMakeLists.txt,
# once those targets exist.
#
# Build settings of the model download (overridable at run time by the environment
# variables of the same names): KARVELT_MODEL_URL, KARVELT_MODEL_SHA256.
set(KARVELT_MODEL_URL
  "https://huggingface.co/TheBloke/Mistral-7B-Instruct-v0.2-GGUF/resolve/main/mistral-7b-instruct-v0.2.Q4_K_M.gguf"
  CACHE STRING "Address the download window fetches the local model from")
set(KARVELT_MODEL_SHA256 "" CACHE STRING "SHA-256 (hex) the downloaded model must have; empty: not checked")
target_compile_definitions(karvelt_local_ai PRIVATE
  KARVELT_MODEL_URL="${KARVELT_MODEL_URL}" KARVELT_MODEL_SHA256="${KARVELT_MODEL_SHA256}")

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

target_link_libraries(karvelt_local_ai PRIVATE karvelt_llama)
target_compile_definitions(karvelt_local_ai PUBLIC KARVELT_HAVE_LLAMA=1)

# The tests' model: 2 layers, 64 wide, F16, about 9 MB; written once per build folder.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
set(KARVELT_TINY_MODEL ${CMAKE_BINARY_DIR}/fixtures/tiny-llama.gguf)
karvelt_add_tiny_model(karvelt_tiny_model ${KARVELT_TINY_MODEL})
if(TARGET karvelt_unit_tests)
  add_dependencies(karvelt_unit_tests karvelt_tiny_model)
  target_compile_definitions(karvelt_unit_tests PRIVATE KARVELT_TINY_MODEL="${KARVELT_TINY_MODEL}")
endif()

# The benchmark's larger model (12 layers, 1024 wide, Q4_0, about 130 MB), written
# only when `make bench` asks for it.
set(KARVELT_BENCH_MODEL ${CMAKE_BINARY_DIR}/fixtures/bench-llama.gguf)
karvelt_add_tiny_model(karvelt_bench_model ${KARVELT_BENCH_MODEL}
  --embd 1024 --layers 12 --ff 2816 --heads 16 --type q4_0)
if(TARGET local_engine_bench)
  target_link_libraries(local_engine_bench PRIVATE karvelt_llama)
  add_dependencies(local_engine_bench karvelt_tiny_model)
  target_compile_definitions(local_engine_bench PRIVATE
    KARVELT_TINY_MODEL="${KARVELT_TINY_MODEL}" KARVELT_BENCH_MODEL="${KARVELT_BENCH_MODEL}")
endif()
