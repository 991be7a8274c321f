# Pipeline and batch layer of the command-line program.
add_library(kubox_pipeline STATIC
  cli/process.cpp
  cli/discover.cpp
  cli/pipeline.cpp
  cli/pipeline_tools.cpp
  cli/batch.cpp
  cli/batch_summary.cpp)
target_include_directories(kubox_pipeline PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_pipeline PUBLIC kubox_cli)

