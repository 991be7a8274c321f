# Shared file helpers (quarn/common/): atomic file writes and the path
# helpers used by the engine, the program and the module.  The lowest
# layer; it depends on nothing of the project.
add_library(kubox_common STATIC
  quarn/common/atomic_file.cpp
  quarn/common/paths.cpp)
target_include_directories(kubox_common PUBLIC ${PROJECT_SOURCE_DIR})

kubox_add_gtest(common_tests
  SOURCES
    tests/common/atomic_file_test.cpp
  LIBS kubox_common)
