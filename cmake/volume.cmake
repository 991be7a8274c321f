# Exact volume kernel: shape minus a union of oriented boxes.
add_library(kubox_volume STATIC
  ${PROJECT_SOURCE_DIR}/quarn/volume_predicates.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume_pieces.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume_boxes.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume_shape.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume_residual.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume_arrangement.cpp
  ${PROJECT_SOURCE_DIR}/quarn/volume_slabs.cpp)
target_include_directories(kubox_volume PUBLIC ${PROJECT_SOURCE_DIR})

kubox_add_gtest(volume_kernel_test
  SOURCES
    ${PROJECT_SOURCE_DIR}/tests/volume/volume_boxes_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/volume/volume_shape_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/volume/volume_identities_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/volume/volume_predicates_test.cpp
  LIBS kubox_volume)

if(KUBOX_BUILD_BENCH)
  add_executable(volume_bench ${PROJECT_SOURCE_DIR}/bench/volume_bench.cpp)
  target_link_libraries(volume_bench PRIVATE kubox_volume benchmark::benchmark)
  target_include_directories(volume_bench PRIVATE ${PROJECT_SOURCE_DIR})
endif()
