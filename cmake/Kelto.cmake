# Helpers for the project's targets.
#
# kelto_library(name SRCS ... DEPS ...): one static library per directory.
#   Libraries see the generated schema headers but never link the schema
#   objects themselves; executables do (see kelto_executable).
# kelto_executable(name SRCS ... DEPS ...): a program with every schema file
#   linked in, so that all of them register at start-up.
# kelto_test(name SRCS ... DEPS ... [ALONE Suite.Test ...]): a GoogleTest
#   program run by ctest. Each test named under ALONE is a ctest test of its
#   own, <name>.<Suite.Test>, apart from the program's others: for tests
#   that take long, so that they run side by side, each within the whole
#   time bound. A run that selects no test fails: GoogleTest itself passes
#   it, so a name under ALONE that matches none would pass unseen.

set(KELTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

function(kelto_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PUBLIC ${KELTO_GEN_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} kelto_schema_headers)
endfunction()

function(kelto_executable name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PRIVATE ${KELTO_GEN_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelto_schema)
endfunction()

# While several people edit the tree at once, a developer build may skip a
# test whose sources are not all written yet (-DKELTO_SKIP_INCOMPLETE_TESTS=ON).
option(KELTO_SKIP_INCOMPLETE_TESTS "Skip tests with missing sources" OFF)

function(kelto_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;ALONE" ${ARGN})
  if(KELTO_SKIP_INCOMPLETE_TESTS)
    foreach(src ${ARG_SRCS})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        message(WARNING "skipping ${name}: ${src} is missing")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PRIVATE ${KELTO_GEN_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelto_schema
    GTest::gmock GTest::gtest_main Threads::Threads)
  set(tests ${name})
  if(ARG_ALONE)
    list(JOIN ARG_ALONE ":" alone)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${alone})
    foreach(test ${ARG_ALONE})
      add_test(NAME ${name}.${test} COMMAND ${name} --gtest_filter=${test})
      list(APPEND tests ${name}.${test})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT 600
    ENVIRONMENT "KELTO_BINARY=$<TARGET_FILE_DIR:kelto>/kelto;KELTO_BUILD_DIR=${CMAKE_BINARY_DIR};KELTO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests from 0 test suites ran\\.")
endfunction()

# Fuzz targets. With a compiler that links libFuzzer (clang; scripts/fuzz
# makes such a build) a target is a libFuzzer program whose code under test
# carries libFuzzer's coverage and the sanitizers. Otherwise it is a plain
# program with a main that replays the inputs it is given. Either way ctest
# replays the target's seed corpus once, so that the suite fails when a
# target stops building or a seed makes it crash.
#
# kelto_fuzz_objects(name SRCS ... DEPS ...): an OBJECT library of the code
#   under test, compiled for the fuzz targets. The targets compile their
#   sources themselves instead of linking the project's libraries: clang 14
#   with libstdc++ 12 cannot build the part of the errors library that uses
#   std::source_location, and the code under test must be instrumented.
#   DEPS give include directories and link libraries.
# kelto_fuzz(name SRCS ... OBJECTS ... DEPS ... DEFS ... SEEDS dir): a fuzz
#   target built from SRCS and the OBJECT libraries.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
]] KELTO_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
set(KELTO_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

function(kelto_fuzz_objects name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(KELTO_HAVE_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link
      ${KELTO_FUZZ_FLAGS})
  endif()
endfunction()

function(kelto_fuzz name)
  cmake_parse_arguments(ARG "" "SEEDS" "SRCS;OBJECTS;DEPS;DEFS" ${ARGN})
  if(KELTO_HAVE_LIBFUZZER)
    add_executable(${name} ${ARG_SRCS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${KELTO_FUZZ_FLAGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${KELTO_FUZZ_FLAGS})
    add_test(NAME ${name} COMMAND ${name} -runs=0 ${ARG_SEEDS})
  else()
    # The replaying main, compiled once for every target.
    if(NOT TARGET kelto_fuzz_replay_main)
      add_library(kelto_fuzz_replay_main OBJECT
        ${PROJECT_SOURCE_DIR}/testing/fuzz/replay_main.cc)
    endif()
    add_executable(${name} ${ARG_SRCS})
    target_link_libraries(${name} PRIVATE kelto_fuzz_replay_main)
    add_test(NAME ${name} COMMAND ${name} ${ARG_SEEDS})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFS})
  target_link_libraries(${name} PRIVATE ${ARG_OBJECTS} ${ARG_DEPS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()

# The sources of the library target `target`, as absolute paths, in `out`.
function(kelto_sources_of target out)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(paths)
  foreach(src ${srcs})
    if(IS_ABSOLUTE ${src})
      list(APPEND paths ${src})
    else()
      list(APPEND paths ${dir}/${src})
    endif()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()
