# The module's helpers over Python objects (quarn/module/python/): readers
# of option attributes and context dictionaries, and the action network for
# Python callers.  They use pybind11 and are compiled into the extension
# (cmake/module/bindings.cmake); the callback searches and the bindings use
# them.

# Sources of the extension (use pybind11); add new ones here.
set(KUBOX_MODULE_PYTHON_SOURCES
  quarn/module/python/readers.cpp
  quarn/module/python/action_mlp.cpp
)

# Test-only extension exposing the Python readers to pytest
# (<build>/test_modules, found through KUBOX_BUILD_DIR).
if(KUBOX_BUILD_TESTS)
  pybind11_add_module(kubox_readers_probe MODULE NO_EXTRAS
    tests/module/python/readers_probe_module.cpp quarn/module/python/readers.cpp)
  target_include_directories(kubox_readers_probe PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(kubox_readers_probe PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test_modules)
endif()
