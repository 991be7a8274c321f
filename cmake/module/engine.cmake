# The in-module search engine NativeKuboxEngine (quarn/module/engine/):
# fit, merge, refine, tree search and export, on one ManifoldState.  Over
# the module's state objects and kernels.
add_library(kubox_module_engine STATIC
  quarn/module/engine/native_engine.cpp
  quarn/module/engine/fit.cpp
  quarn/module/engine/refine.cpp
  quarn/module/engine/search.cpp
  quarn/module/engine/merge.cpp
  quarn/module/engine/export.cpp)
target_include_directories(kubox_module_engine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_module_engine PUBLIC kubox_module_state kubox_module_core)

kubox_add_gtest(module_native_engine_test
  SOURCES tests/module/engine/native_engine_test.cpp
  LIBS kubox_module_engine)

# The in-module engine's refine step and tree-search iteration, on the mesh
# and boxes of the file-based engine's benchmark.
if(KUBOX_BUILD_BENCH AND TARGET kubox_engine)
  add_executable(module_engine_bench bench/module/engine/module_engine_bench.cpp
    tests/engine/engine_fixtures.cpp)
  target_include_directories(module_engine_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(module_engine_bench PRIVATE kubox_module_engine kubox_engine
    benchmark::benchmark)
endif()
