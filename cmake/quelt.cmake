# Helpers shared by every module's CMakeLists.txt.
#
#   quelt_module(NAME SOURCES a.cpp ... [DEPS other_targets ...])
#     a static library "quelt_NAME" with the repository root on its include path.
#   quelt_test(NAME SOURCES a_test.cpp ... [DEPS ...] [LABELS ...] [TIMEOUT s] [WRAPPER script])
#     a GoogleTest executable "NAME" registered with CTest; with WRAPPER the
#     test runs as "bash script <executable>" (for example inside a private
#     D-Bus session with its own keyring).

# -Wrestrict has false positives in libstdc++ string code with g++ 12.
set(QUELT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers -Wno-restrict)
if(QUELT_WERROR)
  list(APPEND QUELT_WARNINGS -Werror)
  # Sanitizer instrumentation makes g++ 12 report uninitialised values inside
  # libstdc++ (std::regex, std::function) that are not there: keep them as
  # warnings in those builds only.
  if(QUELT_SANITIZE OR QUELT_TSAN)
    list(APPEND QUELT_WARNINGS -Wno-error=maybe-uninitialized)
  endif()
  # Asio's fences draw a ThreadSanitizer notice from g++ that is not about our code.
  if(QUELT_TSAN)
    list(APPEND QUELT_WARNINGS -Wno-error=tsan)
  endif()
endif()

function(quelt_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quelt_${name} STATIC ${M_SOURCES})
  target_include_directories(quelt_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(quelt_${name} PRIVATE ${QUELT_WARNINGS})
  target_link_libraries(quelt_${name} PUBLIC ${M_DEPS})
endfunction()

function(quelt_test name)
  cmake_parse_arguments(T "" "TIMEOUT;WRAPPER" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUELT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_WRAPPER)
    add_test(NAME ${name} COMMAND bash ${T_WRAPPER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
