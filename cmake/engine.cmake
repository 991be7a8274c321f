# File-based search engine (quarn/engine/, header quarn/kubox_native_engine.h):
# merge, refine and tree search over files.  Above the core kernels and the
# volume bridge; the path and file helpers come from quarn/common/.
add_library(kubox_engine STATIC
  quarn/engine/records.cpp
  quarn/engine/io.cpp
  quarn/engine/fit.cpp
  quarn/engine/state.cpp
  quarn/engine/search.cpp
  quarn/engine/merge.cpp)
target_include_directories(kubox_engine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_engine PUBLIC kubox_common kubox_core)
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
  add_executable(engine_bench bench/engine/engine_bench.cpp tests/engine/engine_fixtures.cpp)
  target_include_directories(engine_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(engine_bench PRIVATE kubox_engine benchmark::benchmark)
endif()
