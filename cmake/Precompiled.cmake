# Precompiled headers. The headers that nearly every test file includes (GoogleTest and
# GoogleMock, fmt, tl::expected and the usual parts of the standard library) are compiled
# once per build directory, and every test binary reuses that one precompiled header: each
# test file then skips parsing them: 1 to 3 s of its compile time. GCC only; the
# project's own headers stay out, so editing them rebuilds no more than before.
#
# With ccache, the users of the header are compiled with the sloppiness ccache needs to cache
# them (pch_defines,time_macros) and -fpch-preprocess.
#
# Not in a sanitizer build: there the tests' time is mostly instrumented code generation, so
# the header would save the least.
option(MORVEX_PCH "Compile the tests with one shared precompiled header (GCC)" ON)

# morvex_use_test_pch(TARGET): a test binary reuses the tests' precompiled header.
function(morvex_use_test_pch target)
  if(TARGET morvex_test_pch)
    target_precompile_headers(${target} REUSE_FROM morvex_test_pch)
    morvex_pch_compile_settings(${target})
  endif()
endfunction()

# The compile settings of a target that builds or uses a precompiled header. -pthread for
# every one of them: a header in it depends on _REENTRANT, which some libraries' flags set.
# Code of the standard library inlined into a file is exempt from GCC 12's object-size
# warnings, which are false there (a string built with operator+ "overflows"), unless the
# library came from a precompiled header; those warnings are off for the tests.
function(morvex_pch_compile_settings target)
  target_compile_options(${target} PRIVATE -fpch-preprocess -pthread -Wno-array-bounds
    -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  if(MORVEX_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${MORVEX_PCH_LAUNCHER}")
  endif()
endfunction()

if(NOT MORVEX_PCH OR SANITIZE OR NOT MORVEX_BUILD_TESTS
   OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  return()
endif()

# ccache with the user's own sloppiness settings and the two the headers need.
set(MORVEX_PCH_LAUNCHER "")
list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 _launcher)
if(_launcher MATCHES "ccache$")
  execute_process(COMMAND "${_launcher}" --get-config sloppiness
    OUTPUT_VARIABLE _sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE " " "" _sloppiness "${_sloppiness}")
  list(APPEND _sloppiness pch_defines time_macros)
  string(REPLACE ";" "," _sloppiness "${_sloppiness}")
  string(REGEX REPLACE "^,+" "" _sloppiness "${_sloppiness}")
  set(MORVEX_PCH_LAUNCHER env "CCACHE_SLOPPINESS=${_sloppiness}" ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Built from an empty file; what is compiled is the header.
set(_pch_source "${PROJECT_BINARY_DIR}/morvex_test_pch.cpp")
if(NOT EXISTS "${_pch_source}")
  file(WRITE "${_pch_source}" "// The tests' precompiled header is built beside this file.\n")
endif()
add_library(morvex_test_pch OBJECT "${_pch_source}")
# The same usage requirements as every test (morvex_test links these), so the header fits them.
target_link_libraries(morvex_test_pch PRIVATE GTest::gmock GTest::gtest fmt::fmt tl_expected)
target_precompile_headers(morvex_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h> <tl/expected.hpp>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <utility> <vector>)
morvex_pch_compile_settings(morvex_test_pch)
