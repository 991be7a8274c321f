# Pipeline and batch layer of the command-line program.
add_library(kubox_pipeline STATIC
  cli/process.cpp
  cli/work_dir_lock.cpp
  cli/discover.cpp
  cli/pipeline.cpp
  cli/pipeline_tools.cpp
  cli/tool_paths.cpp
  cli/batch.cpp
  cli/batch_summary.cpp)
target_include_directories(kubox_pipeline PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_pipeline PUBLIC kubox_cli)


# The tests need the command-line internals and the program itself, whose
# targets are declared after this file; they are added once everything is
# known.
function(kubox_pipeline_tests)
  if(NOT KUBOX_BUILD_TESTS OR NOT TARGET kubox_cli OR NOT TARGET kubox-quarn-native)
    return()
  endif()
  kubox_add_gtest(pipeline_tests
    SOURCES
      tests/pipeline/test_support.cpp
      tests/pipeline/process_test.cpp
      tests/pipeline/standin_tools_test.cpp
      tests/pipeline/discover_test.cpp
      tests/pipeline/batch_summary_test.cpp
      tests/pipeline/pipeline_test.cpp
      tests/pipeline/batch_test.cpp
      tests/pipeline/batch_stop_test.cpp
    LIBS kubox_pipeline)
  add_dependencies(pipeline_tests kubox-quarn-native standin-manifoldplus standin-ftetwild standin-coacd)
  target_compile_definitions(pipeline_tests PRIVATE
    KUBOX_TEST_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endfunction()
cmake_language(DEFER CALL kubox_pipeline_tests)

if(KUBOX_BUILD_BENCH)
  add_executable(pipeline_bench bench/pipeline/pipeline_bench.cpp)
  target_include_directories(pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(pipeline_bench PRIVATE kubox_pipeline benchmark::benchmark)
endif()
