# Shared compile settings and the helpers every module's CMakeLists uses.

add_library(corvalin_warnings INTERFACE)
target_compile_options(corvalin_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

add_library(corvalin_sanitize INTERFACE)
if(CORVALIN_SANITIZE)
  target_compile_options(corvalin_sanitize INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit UBSan's function check for coroutine frames.
    target_compile_options(corvalin_sanitize INTERFACE -fno-sanitize=function)
  endif()
  target_link_options(corvalin_sanitize INTERFACE -fsanitize=address,undefined)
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

# corvalin_add_test(NAME SOURCES ... LIBS ... LABELS ...)
# One GoogleTest executable; its tests are registered one by one with ctest.
function(corvalin_add_test name)
  if(NOT CORVALIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main corvalin_warnings
                        corvalin_sanitize)
  target_precompile_headers(${name} REUSE_FROM corvalin_pch)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()
