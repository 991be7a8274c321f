# Command-line front end: option handling, text utilities, OBJ tools,
# partitioning and stage commands (library kubox_cli), and the program.
find_package(Threads REQUIRED)
add_library(kubox_cli STATIC
  cli/options.cpp
  cli/text_utils.cpp
  cli/obj_readers.cpp
  cli/normalize.cpp
  cli/split_parts.cpp
  cli/partition.cpp
  cli/partition_commands.cpp
  cli/stage_commands.cpp)
target_include_directories(kubox_cli PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_cli PUBLIC kubox_engine kubox_core Threads::Threads)

# Tests of the internals that do not reach the search engine.
kubox_add_gtest(kubox_cli_tests
  SOURCES
    tests/cli/test_support.cpp
    tests/cli/options_test.cpp
    tests/cli/text_utils_test.cpp
    tests/cli/obj_readers_test.cpp
    tests/cli/normalize_test.cpp
    tests/cli/split_parts_test.cpp
    tests/cli/partition_test.cpp
  LIBS kubox_cli)

if(KUBOX_BUILD_BENCH)
  add_executable(cli_partition_bench bench/cli/cli_partition_bench.cpp tests/cli/test_support.cpp)
  target_include_directories(cli_partition_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(cli_partition_bench PRIVATE kubox_cli benchmark::benchmark)
endif()

# The program and the stage commands need the engine's searches, which need
# the volume bridge.
if(NOT TARGET kubox_bridge)
  message(STATUS "kubox-quarn-native: volume bridge not available yet, program skipped")
  return()
endif()

add_executable(kubox-quarn-native cli/kubox_native_cli.cpp)
target_link_libraries(kubox-quarn-native PRIVATE kubox_pipeline kubox_cli)

kubox_add_gtest(kubox_cli_program_tests
  SOURCES
    tests/cli/test_support.cpp
    tests/cli/stage_commands_test.cpp
    tests/cli/program_test.cpp
  LIBS kubox_cli)
if(TARGET kubox_cli_program_tests)
  target_compile_definitions(kubox_cli_program_tests PRIVATE
    KUBOX_NATIVE_PROGRAM="$<TARGET_FILE:kubox-quarn-native>")
  add_dependencies(kubox_cli_program_tests kubox-quarn-native)
endif()
