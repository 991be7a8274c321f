# Exact volume kernel (quarn/volume/): shape minus a union of oriented
# boxes.  Needs nothing else of the project; the volume bridge builds on it.
add_library(kubox_volume STATIC
  ${PROJECT_SOURCE_DIR}/quarn/volume/predicates.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume/pieces.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume/boxes.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume/shape.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume/residual.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume/arrangement.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume/slabs.cpp)
target_include_directories(kubox_volume PUBLIC ${PROJECT_SOURCE_DIR})

kubox_add_gtest(volume_kernel_test
  SOURCES
    ${PROJECT_SOURCE_DIR}/tests/volume/boxes_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/volume/shape_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/volume/identities_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/volume/predicates_test.cpp
  LIBS kubox_volume)

# Seeded tables of generated cases against independent references.
kubox_add_gtest(volume_differential_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/volume/differential_test.cpp
  LIBS kubox_volume)

if(KUBOX_BUILD_BENCH)
  add_executable(volume_bench ${PROJECT_SOURCE_DIR}/bench/volume/volume_bench.cpp)
  target_link_libraries(volume_bench PRIVATE kubox_volume benchmark::benchmark)
  target_include_directories(volume_bench PRIVATE ${PROJECT_SOURCE_DIR})
endif()
