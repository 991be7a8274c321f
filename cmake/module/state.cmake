# Module state objects (quarn/module/state/): ManifoldState over one
# residual-volume state of the bridge, the bridge mesh, and the two box-set
# states.  Over the module kernels and the volume bridge.
add_library(kubox_module_state STATIC
  quarn/module/state/manifold_state.cpp
  quarn/module/state/bridge_mesh.cpp
  quarn/module/state/box_states.cpp)
target_include_directories(kubox_module_state PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_module_state PUBLIC kubox_module_core kubox_bridge)

# The state object over a stand-in bridge (instead of kubox_bridge).
kubox_add_gtest(module_fake_bridge_test
  SOURCES
    tests/module/state/rollout_step_test.cpp
    tests/module/state/fake_bridge.cpp
    quarn/module/state/manifold_state.cpp
    quarn/module/kernels/action_functions.cpp
    quarn/module/kernels/conversions.cpp
  LIBS kubox_core)

# Costs of the state object's own conversions (one box against all boxes,
# delta against full results).
if(KUBOX_BUILD_BENCH)
  add_executable(module_state_bench bench/module/state/module_state_bench.cpp)
  target_include_directories(module_state_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(module_state_bench PRIVATE kubox_module_state benchmark::benchmark)
endif()
