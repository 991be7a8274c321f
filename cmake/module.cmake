# The Python extension module kubox._quarn (quarn/module/), the top layer
# beside the program.  Its folders, in dependency order, each with its own
# file under cmake/module/:
#
#   kernels/          kubox_module_core             conversions, kernel wrappers,
#                                                   clipping, scoring, meshes, files
#   state/            kubox_module_state            ManifoldState, bridge mesh,
#                                                   box-set states
#   engine/           kubox_module_engine           NativeKuboxEngine
#   callback_search/  kubox_module_callback_search  the callback searches' rules;
#                                                   their runners go into _quarn
#   python/           (sources of _quarn)           readers of Python objects, the
#                                                   action network for Python callers
#   bindings/         _quarn                        the module entry and registrations
#
# quarn/module/mcts_records.h holds the tree records shared by engine/ and
# callback_search/.  kubox_quarn_native gathers the module's native parts,
# which need no Python; their GoogleTest suites run in every build, also
# under the sanitizers.

include(${PROJECT_SOURCE_DIR}/cmake/module/kernels.cmake)

# The rest wraps the volume bridge; until it exists there is nothing more
# to build.
if(NOT TARGET kubox_core OR NOT TARGET kubox_bridge)
  message(STATUS "kubox._quarn: core kernels or volume bridge not available yet, module skipped")
  return()
endif()

include(${PROJECT_SOURCE_DIR}/cmake/module/state.cmake)
include(${PROJECT_SOURCE_DIR}/cmake/module/engine.cmake)
include(${PROJECT_SOURCE_DIR}/cmake/module/callback_search.cmake)

add_library(kubox_quarn_native INTERFACE)
target_link_libraries(kubox_quarn_native INTERFACE
  kubox_module_core kubox_module_state kubox_module_engine kubox_module_callback_search)

kubox_add_gtest(module_native_test
  SOURCES
    tests/module/bindings/version_check_test.cpp
    tests/module/kernels/conversions_test.cpp
    tests/module/kernels/functions_test.cpp
    tests/module/state/manifold_state_test.cpp
  LIBS kubox_quarn_native)

if(NOT KUBOX_BUILD_MODULE)
  return()
endif()

find_package(Python 3 COMPONENTS Interpreter Development.Module REQUIRED)
find_package(pybind11 CONFIG REQUIRED)

include(${PROJECT_SOURCE_DIR}/cmake/module/python.cmake)
include(${PROJECT_SOURCE_DIR}/cmake/module/bindings.cmake)
