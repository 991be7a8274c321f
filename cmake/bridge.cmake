# Volume bridge (quarn/bridge/): exact residual volumes and the
# residual-volume state, on top of the volume kernel.  The bridge only
# exists once the kernel does, so that everything linking it keeps
# building meanwhile.
if(NOT TARGET kubox_volume)
  message(STATUS "kubox_bridge: volume kernel not available yet, bridge skipped")
  return()
endif()

add_library(kubox_bridge STATIC
  quarn/bridge/manifold_bridge.cpp)
target_include_directories(kubox_bridge PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_bridge PUBLIC kubox_volume)
if(TARGET kubox_core)
  target_link_libraries(kubox_bridge PUBLIC kubox_core)
endif()

kubox_add_gtest(bridge_test
  SOURCES
    tests/bridge/bridge_fixtures.cpp
    tests/bridge/stateless_volumes_test.cpp
    tests/bridge/residual_state_test.cpp
    tests/bridge/state_scoring_test.cpp
    tests/bridge/greedy_search_test.cpp
  LIBS kubox_bridge)

if(KUBOX_BUILD_BENCH)
  add_executable(bridge_bench bench/bridge/bridge_bench.cpp tests/bridge/bridge_fixtures.cpp)
  target_include_directories(bridge_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(bridge_bench PRIVATE kubox_bridge benchmark::benchmark)
endif()
