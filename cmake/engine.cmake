# File-based search engine (merge, refine, tree search) and the path, file
# and JSON reading helpers that the command-line program shares with it.
find_package(nlohmann_json 3 REQUIRED)
add_library(kubox_engine STATIC
  quarn/kubox_native_paths.cpp
  quarn/json_read.cpp
  quarn/kubox_native_engine_records.cpp
  quarn/kubox_native_engine_io.cpp
  quarn/kubox_native_engine_fit.cpp
  quarn/kubox_native_engine_state.cpp
  quarn/kubox_native_engine_search.cpp
  quarn/kubox_native_engine_merge.cpp)
target_include_directories(kubox_engine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_engine PUBLIC kubox_core)
target_link_libraries(kubox_engine PRIVATE nlohmann_json::nlohmann_json)
if(NOT TARGET kubox_bridge)
  # The searches need the volume bridge; until it builds, only the parts of
  # the engine that do not call it can be linked and tested.
  message(STATUS "kubox_engine: volume bridge not available yet, engine tests skipped")
  return()
endif()
target_link_libraries(kubox_engine PUBLIC kubox_bridge)

kubox_add_gtest(engine_test
  SOURCES
    tests/engine/engine_fixtures.cpp
    tests/engine/paths_test.cpp
    tests/engine/records_test.cpp
    tests/engine/json_read_test.cpp
    tests/engine/readers_test.cpp
    tests/engine/writers_test.cpp
    tests/engine/box_fit_test.cpp
    tests/engine/search_state_test.cpp
    tests/engine/refine_test.cpp
    tests/engine/mcts_test.cpp
    tests/engine/refine_mcts_test.cpp
    tests/engine/merge_test.cpp
  LIBS kubox_engine)

if(KUBOX_BUILD_BENCH)
  add_executable(engine_bench bench/engine_bench.cpp tests/engine/engine_fixtures.cpp)
  target_include_directories(engine_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(engine_bench PRIVATE kubox_engine benchmark::benchmark)
endif()
