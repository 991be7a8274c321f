# Shared file helpers (quarn/common/): atomic file writes, the path helpers
# and the JSON reader used by the engine, the program and the module.  The
# lowest layer; it depends on nothing of the project.
find_package(nlohmann_json 3 REQUIRED)
add_library(kubox_common STATIC
  quarn/common/atomic_file.cpp
  quarn/common/paths.cpp
  quarn/common/json_read.cpp)
target_include_directories(kubox_common PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_common PRIVATE nlohmann_json::nlohmann_json)

kubox_add_gtest(common_tests
  SOURCES
    tests/common/atomic_file_test.cpp
  LIBS kubox_common)
