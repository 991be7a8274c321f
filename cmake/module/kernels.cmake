# The module's own native parts that need no Python objects: convex
# clipping, action ranking, the action network's arithmetic, box meshes,
# OBJ and tetrahedral-mesh functions and the two box-set states.  The
# extension _quarn links this library (cmake/module.cmake); the conversions
# and box functions come from the module's native library.
add_library(kubox_module_core STATIC
  quarn/module_core_convex.cpp
  quarn/module_core_tet_clipping.cpp
  quarn/module_core_action_scoring.cpp
  quarn/module_core_action_mlp.cpp
  quarn/module_core_box_mesh.cpp
  quarn/module_core_obj_files.cpp
  quarn/module_core_tetra_functions.cpp
  quarn/module_core_box_states.cpp)
target_include_directories(kubox_module_core PUBLIC ${PROJECT_SOURCE_DIR})
# kubox_quarn_native (conversions, box functions) is defined by
# cmake/module.cmake, which is included after this file: link it once the
# whole directory has been read.
function(kubox_module_core_link_native)
  if(TARGET kubox_quarn_native)
    target_link_libraries(kubox_module_core PUBLIC kubox_quarn_native)
  endif()
endfunction()
cmake_language(DEFER CALL kubox_module_core_link_native)
if(TARGET kubox_core)
  target_link_libraries(kubox_module_core PUBLIC kubox_core)
endif()

kubox_add_gtest(module_core_tests
  SOURCES
    tests/module_core/convex_test.cpp
    tests/module_core/tet_clipping_test.cpp
    tests/module_core/action_scoring_test.cpp
    tests/module_core/action_mlp_test.cpp
    tests/module_core/mesh_files_test.cpp
  LIBS kubox_module_core)

if(KUBOX_BUILD_BENCH)
  add_executable(module_core_bench bench/module_core_bench.cpp)
  target_link_libraries(module_core_bench PRIVATE kubox_module_core benchmark::benchmark)
endif()
