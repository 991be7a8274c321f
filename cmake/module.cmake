# The Python extension module kubox._quarn.
#
# kubox_quarn_native holds the module's native parts, which need no Python
# (conversions, wrappers of the core kernels and the volume bridge, state
# objects); its GoogleTest suite runs in every build, also under the
# sanitizers.  The extension _quarn adds the pybind11 bindings.
#
# The extension is written to ${KUBOX_PYTHON_DIR}/kubox/ next to a copy of
# python/kubox/__init__.py, so that PYTHONPATH=<build>/python imports it
# straight from the build tree.  It links the core kernels, the volume
# bridge and the engine statically and keeps every kubox_native_* and
# kubox_manifold_* function in its dynamic symbol table (whole archives;
# the kernels carry default visibility in their headers).

# The module wraps the core kernels and the volume bridge; until both
# exist there is nothing to build.
if(NOT TARGET kubox_core OR NOT TARGET kubox_bridge)
  message(STATUS "kubox._quarn: core kernels or volume bridge not available yet, module skipped")
  return()
endif()

# Native sources of the module (no Python headers); add new ones here.
set(KUBOX_MODULE_NATIVE_SOURCES
  quarn/module_conversions.cpp
  quarn/module_action_functions.cpp
  quarn/module_box_functions.cpp
  quarn/module_manifold_state.cpp
  quarn/module_bridge_mesh.cpp
  quarn/module_native_engine.cpp
  quarn/module_native_engine_fit.cpp
  quarn/module_native_engine_refine.cpp
  quarn/module_native_engine_search.cpp
  quarn/module_native_engine_merge.cpp
  quarn/module_native_engine_export.cpp
  quarn/module_callback_search_rules.cpp
)

# Binding sources of the extension (may use pybind11); add new ones here.
set(KUBOX_MODULE_SOURCES
  quarn/kubox_quarn_module.cpp
  quarn/module_python_readers.cpp
  quarn/module_action_mlp.cpp
  quarn/module_kernel_bindings.cpp
  quarn/module_native_engine_bindings.cpp
  quarn/module_callback_search_runner.cpp
  quarn/module_callback_search_selection.cpp
  quarn/module_callback_search_rollout.cpp
  quarn/module_callback_search_loop.cpp
  quarn/module_callback_search_greedy.cpp
  quarn/module_callback_search_bindings.cpp
)

add_library(kubox_quarn_native STATIC ${KUBOX_MODULE_NATIVE_SOURCES})
target_include_directories(kubox_quarn_native PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_quarn_native PUBLIC kubox_core kubox_bridge)

kubox_add_gtest(module_native_test
  SOURCES
    tests/module/module_version_check_test.cpp
    tests/module/module_conversions_test.cpp
    tests/module/module_functions_test.cpp
    tests/module/module_state_test.cpp
  LIBS kubox_quarn_native)

# The state object over a stand-in bridge (instead of kubox_bridge).
kubox_add_gtest(module_fake_bridge_test
  SOURCES
    tests/module/module_rollout_step_test.cpp
    tests/module/fake_bridge.cpp
    quarn/module_manifold_state.cpp
    quarn/module_action_functions.cpp
    quarn/module_conversions.cpp
  LIBS kubox_core)

kubox_add_gtest(module_native_engine_test
  SOURCES tests/module/module_native_engine_test.cpp
  LIBS kubox_quarn_native)

kubox_add_gtest(module_callback_search_rules_test
  SOURCES tests/module/module_callback_search_rules_test.cpp
  LIBS kubox_quarn_native)

# The in-module engine's refine step and tree-search iteration, on the mesh
# and boxes of the file-based engine's benchmark.
if(KUBOX_BUILD_BENCH AND TARGET kubox_engine)
  add_executable(module_engine_bench bench/module_engine_bench.cpp
    tests/engine/engine_fixtures.cpp)
  target_include_directories(module_engine_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(module_engine_bench PRIVATE kubox_quarn_native kubox_engine
    benchmark::benchmark)
endif()

# Costs of the state object's own conversions (one box against all boxes,
# delta against full results).
if(KUBOX_BUILD_BENCH)
  add_executable(module_state_bench bench/module_state_bench.cpp)
  target_include_directories(module_state_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(module_state_bench PRIVATE kubox_quarn_native benchmark::benchmark)
endif()

if(NOT KUBOX_BUILD_MODULE)
  return()
endif()

find_package(Python 3 COMPONENTS Interpreter Development.Module REQUIRED)
find_package(pybind11 CONFIG REQUIRED)

pybind11_add_module(_quarn MODULE NO_EXTRAS ${KUBOX_MODULE_SOURCES})
target_include_directories(_quarn PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(_quarn PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${KUBOX_PYTHON_DIR}/kubox)
target_link_libraries(_quarn PRIVATE kubox_module_core kubox_quarn_native)

# The core, the bridge and the engine go in whole, so that every exported
# kernel stays in the module's dynamic symbol table.
set(whole_archive_files)
foreach(lib kubox_core kubox_bridge kubox_engine)
  if(TARGET ${lib})
    target_link_libraries(_quarn PRIVATE ${lib})
    list(APPEND whole_archive_files $<TARGET_FILE:${lib}>)
  endif()
endforeach()
if(whole_archive_files)
  target_link_options(_quarn PRIVATE
    LINKER:--whole-archive ${whole_archive_files} LINKER:--no-whole-archive)
endif()

# Test-only extension exposing the Python readers to pytest
# (<build>/test_modules, found through KUBOX_BUILD_DIR).
if(KUBOX_BUILD_TESTS)
  pybind11_add_module(kubox_readers_probe MODULE NO_EXTRAS
    tests/module/readers_probe_module.cpp quarn/module_python_readers.cpp)
  target_include_directories(kubox_readers_probe PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(kubox_readers_probe PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test_modules)
endif()

add_custom_command(TARGET _quarn POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${PROJECT_SOURCE_DIR}/python/kubox/__init__.py
          ${KUBOX_PYTHON_DIR}/kubox/__init__.py)
