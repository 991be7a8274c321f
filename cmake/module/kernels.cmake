# Module kernels (quarn/module/kernels/): the module's own native functions,
# which need no Python objects: conversions of flat arrays, wrappers of the
# core kernels (action and box functions), convex and tetrahedral clipping,
# action ranking, the action network's arithmetic, box meshes, OBJ and
# tetrahedral-mesh functions.  The lowest layer of the module, over the
# core kernels and the shared file helpers.
add_library(kubox_module_core STATIC
  quarn/module/kernels/conversions.cpp
  quarn/module/kernels/action_functions.cpp
  quarn/module/kernels/box_functions.cpp
  quarn/module/kernels/convex.cpp
  quarn/module/kernels/tet_clipping.cpp
  quarn/module/kernels/action_scoring.cpp
  quarn/module/kernels/action_mlp.cpp
  quarn/module/kernels/box_mesh.cpp
  quarn/module/kernels/obj_files.cpp
  quarn/module/kernels/tetra_functions.cpp)
target_include_directories(kubox_module_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_module_core PUBLIC kubox_core kubox_common)

kubox_add_gtest(module_core_tests
  SOURCES
    tests/module/kernels/convex_test.cpp
    tests/module/kernels/tet_clipping_test.cpp
    tests/module/kernels/action_scoring_test.cpp
    tests/module/kernels/action_mlp_test.cpp
    tests/module/kernels/mesh_files_test.cpp
  LIBS kubox_module_core)

if(KUBOX_BUILD_BENCH)
  add_executable(module_core_bench bench/module/kernels/module_core_bench.cpp)
  target_link_libraries(module_core_bench PRIVATE kubox_module_core benchmark::benchmark)
endif()
