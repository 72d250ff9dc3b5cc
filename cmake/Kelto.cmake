# Helpers for the project's targets.
#
# kelto_library(name SRCS ... DEPS ...): one static library per directory.
#   Libraries see the generated schema headers but never link the schema
#   objects themselves; executables do (see kelto_executable).
# kelto_executable(name SRCS ... DEPS ...): a program with every schema file
#   linked in, so that all of them register at start-up.
# kelto_test(name SRCS ... DEPS ...): a GoogleTest program run by ctest.

set(KELTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

function(kelto_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${KELTO_GEN_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} kelto_schema_headers)
endfunction()

function(kelto_executable name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${KELTO_GEN_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelto_schema)
endfunction()

# While several people edit the tree at once, a developer build may skip a
# test whose sources are not all written yet (-DKELTO_SKIP_INCOMPLETE_TESTS=ON).
option(KELTO_SKIP_INCOMPLETE_TESTS "Skip tests with missing sources" OFF)

function(kelto_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  if(KELTO_SKIP_INCOMPLETE_TESTS)
    foreach(src ${ARG_SRCS})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        message(WARNING "skipping ${name}: ${src} is missing")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${KELTO_GEN_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelto_schema
    GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "KELTO_BINARY=$<TARGET_FILE_DIR:kelto>/kelto;KELTO_BUILD_DIR=${CMAKE_BINARY_DIR};KELTO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
