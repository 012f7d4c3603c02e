# Project-wide compile settings and the helpers every package uses.

add_compile_options(-Wall -Wextra)
add_compile_definitions(_FILE_OFFSET_BITS=64)

if(SANITIZE)
  string(REPLACE "," ";" _sanitizers "${SANITIZE}")
  string(REPLACE ";" "," _sanitize_flag "${_sanitizers}")
  add_compile_options(-fsanitize=${_sanitize_flag} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_sanitize_flag})
endif()

if(MORVEX_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MORVEX_BUILD_FUZZERS needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Builds every fuzz target: cmake --build <dir> --target morvex_fuzzers
  add_custom_target(morvex_fuzzers)
endif()

# Adds DIR itself when it has a CMakeLists.txt, else each direct subdirectory that has one,
# recursively, so a new package needs no edit outside its own directory.
function(morvex_add_subdirectories_in dir)
  set(abs "${PROJECT_SOURCE_DIR}/${dir}")
  if(EXISTS "${abs}/CMakeLists.txt")
    add_subdirectory("${abs}" "${PROJECT_BINARY_DIR}/${dir}")
    return()
  endif()
  if(NOT IS_DIRECTORY "${abs}")
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${abs}" "${abs}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${abs}/${child}")
      morvex_add_subdirectories_in("${dir}/${child}")
    endif()
  endforeach()
endfunction()

# A directory's own CMakeLists.txt calls this to pick up its package subdirectories.
function(morvex_add_package_subdirectories)
  file(RELATIVE_PATH here "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
       "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}")
      morvex_add_subdirectories_in("${here}/${child}")
    endif()
  endforeach()
endfunction()

# morvex_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(morvex_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# morvex_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary; every test in it becomes a CTest test. A binary labelled e2e is left
# out with MORVEX_BUILD_E2E_TESTS=OFF, so whatever follows it goes inside if(TARGET NAME).
function(morvex_test name)
  if(NOT MORVEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if("e2e" IN_LIST A_LABELS AND NOT MORVEX_BUILD_E2E_TESTS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  # fmt and tl::expected as well, so every test fits the precompiled header.
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock testing_testmain fmt::fmt
    tl_expected)
  morvex_use_test_pch(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# morvex_benchmark(NAME SOURCES ... [DEPS ...])
function(morvex_benchmark name)
  if(NOT MORVEX_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main)
endfunction()

# morvex_fuzzer(NAME SOURCES ... [DEPS ...])
# One libFuzzer target (LLVMFuzzerTestOneInput), built only with MORVEX_BUILD_FUZZERS. Run it
# by hand: <dir>/.../NAME -max_total_time=600 [corpus dir].
function(morvex_fuzzer name)
  if(NOT MORVEX_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(morvex_fuzzers ${name})
endfunction()
