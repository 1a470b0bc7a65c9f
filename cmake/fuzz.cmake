# libFuzzer harnesses, one executable per parser, beside the code they read
# (<module>/<name>_fuzz.cpp) with their seeds in <module>/fuzz_corpus/<name>/
# and an optional dictionary <module>/fuzz_corpus/<name>.dict.
#
#   quelt_fuzz(NAME DIR module_dir [SOURCES extra.cpp ...] DEPS targets ...)
#
# Every harness lands in <build>/fuzz/ and is listed, with its corpus and
# dictionary, in <build>/fuzz/harnesses.txt for tools/test.d/fuzz.sh and
# bench/fuzz.sh. The target "fuzz" builds them all.

add_custom_target(fuzz)
set(QUELT_FUZZ_LIST "")

function(quelt_fuzz name)
  cmake_parse_arguments(F "" "DIR" "SOURCES;DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${F_DIR})
  add_executable(${name} EXCLUDE_FROM_ALL ${dir}/${name}.cpp ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUELT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz ${name})
  string(REGEX REPLACE "_fuzz$" "" short ${name})
  set(dict "-")
  if(EXISTS ${dir}/fuzz_corpus/${short}.dict)
    set(dict ${dir}/fuzz_corpus/${short}.dict)
  endif()
  set(QUELT_FUZZ_LIST "${QUELT_FUZZ_LIST}${name} ${dir}/fuzz_corpus/${short} ${dict}\n" PARENT_SCOPE)
endfunction()

quelt_fuzz(config_fuzz DIR internal/config DEPS quelt_config)
quelt_fuzz(address_fuzz DIR internal/config DEPS quelt_config)
quelt_fuzz(registry_fuzz DIR internal/registry DEPS quelt_registry)
quelt_fuzz(sticky_fuzz DIR internal/sticky DEPS quelt_sticky)
quelt_fuzz(manifest_fuzz DIR internal/update DEPS quelt_update)
quelt_fuzz(staged_fuzz DIR internal/update DEPS quelt_update)
quelt_fuzz(request_fuzz DIR internal/http DEPS quelt_http)
quelt_fuzz(chat_route_fuzz DIR internal/phone DEPS quelt_phone)
quelt_fuzz(trust_fuzz DIR internal/phone DEPS quelt_phone)
# The link check alone: the local API's library would bring the whole client.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
quelt_fuzz(open_url_fuzz DIR internal/server SOURCES ${CMAKE_SOURCE_DIR}/internal/server/open_url.cpp
  DEPS quelt_base Boost::url)

file(WRITE ${CMAKE_BINARY_DIR}/fuzz/harnesses.txt "${QUELT_FUZZ_LIST}")

# The engine's pace alone, the reference of bench/fuzz.sh (not a harness).
add_executable(fuzz_reference EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/fuzz_reference.cpp)
target_link_options(fuzz_reference PRIVATE -fsanitize=fuzzer)
set_target_properties(fuzz_reference PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
