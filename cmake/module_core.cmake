# The module's own native kernels (no Python objects): convex clipping,
# action scoring and the action network's arithmetic, box meshes, OBJ files.
add_library(kubox_module_core STATIC
  quarn/module_core_convex.cpp
  quarn/module_core_tet_clipping.cpp
  quarn/module_core_action_scoring.cpp
  quarn/module_core_action_mlp.cpp)
target_include_directories(kubox_module_core PUBLIC ${PROJECT_SOURCE_DIR})
if(TARGET kubox_core)
  target_link_libraries(kubox_module_core PUBLIC kubox_core)
endif()

kubox_add_gtest(module_core_tests
  SOURCES
    tests/module_core/convex_test.cpp
    tests/module_core/tet_clipping_test.cpp
    tests/module_core/action_scoring_test.cpp
    tests/module_core/action_mlp_test.cpp
  LIBS kubox_module_core)
