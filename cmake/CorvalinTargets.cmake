# Shared compile settings and the helpers every module's CMakeLists uses.

add_library(corvalin_warnings INTERFACE)
target_compile_options(corvalin_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

add_library(corvalin_sanitize INTERFACE)
if(CORVALIN_SANITIZE OR CORVALIN_TSAN)
  # Line tables are all a sanitizer's report needs; full debug information stays in the plain
  # debug build.
  target_compile_options(corvalin_sanitize INTERFACE -g1)
endif()
if(CORVALIN_SANITIZE)
  target_compile_options(corvalin_sanitize INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit UBSan's function check for coroutine frames.
    target_compile_options(corvalin_sanitize INTERFACE -fno-sanitize=function)
  endif()
  # Not position-independent: each of UBSan's check records would otherwise carry a run-time
  # relocation, a third of every test program's size.
  target_link_options(corvalin_sanitize INTERFACE -fsanitize=address,undefined -no-pie)
endif()
if(CORVALIN_TSAN)
  target_compile_options(corvalin_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(corvalin_sanitize INTERFACE -fsanitize=thread)
endif()

# corvalin_add_library(NAME SOURCES ... LIBS ...)
function(corvalin_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE corvalin_warnings corvalin_sanitize)
  target_link_libraries(${name} INTERFACE corvalin_sanitize)
  target_precompile_headers(${name} REUSE_FROM corvalin_pch)
endfunction()

# corvalin_add_test(NAME SOURCES ... LIBS ... LABELS ... [TIMEOUT seconds])
# One GoogleTest executable; its tests are registered one by one with ctest, each given TIMEOUT
# seconds (120 unless said).
function(corvalin_add_test name)
  if(NOT CORVALIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main corvalin_warnings
                        corvalin_sanitize)
  target_precompile_headers(${name} REUSE_FROM corvalin_pch)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# corvalin_add_fuzz(NAME SOURCES ... LIBS ...)
# A libFuzzer target (the fuzz preset: clang, every library instrumented with
# -fsanitize=fuzzer-no-link). Its seed corpus is kept beside it in fuzz/corpus/NAME. The target
# `corvalin_fuzz` builds them all into <build>/fuzz_targets/, and <build>/fuzz_targets.txt lists
# each program with its corpus, one line per target (program, a tab, corpus), for scripts/test.
if(CORVALIN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "the fuzz targets need clang (cmake --preset fuzz)")
  endif()
  add_custom_target(corvalin_fuzz)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
endif()
function(corvalin_add_fuzz name)
  if(NOT CORVALIN_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "the fuzz target ${name} has no seed corpus in ${corpus}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} corvalin_warnings corvalin_sanitize)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz_targets)
  add_dependencies(corvalin_fuzz ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${CMAKE_BINARY_DIR}/fuzz_targets/${name}\t${corpus}\n")
endfunction()
