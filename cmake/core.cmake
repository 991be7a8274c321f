# Native core kernels shared by the program and the module.
set(KUBOX_CORE_DIR ${PROJECT_SOURCE_DIR})
add_library(kubox_core STATIC
  ${KUBOX_CORE_DIR}/quarn/atomic_file.cpp
  ${KUBOX_CORE_DIR}/quarn/kubox_native_core_actions.cpp
  ${KUBOX_CORE_DIR}/quarn/kubox_native_core_search.cpp
  ${KUBOX_CORE_DIR}/quarn/kubox_native_core_rewards.cpp
  ${KUBOX_CORE_DIR}/quarn/kubox_native_core_normalize.cpp
  ${KUBOX_CORE_DIR}/quarn/kubox_native_core_tetra.cpp
  ${KUBOX_CORE_DIR}/quarn/kubox_native_core_gmsh.cpp)
target_include_directories(kubox_core PUBLIC ${KUBOX_CORE_DIR})

kubox_add_gtest(core_tests
  SOURCES
    ${KUBOX_CORE_DIR}/tests/core/actions_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/search_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/rewards_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/normalize_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/tetra_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/gmsh_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/atomic_file_test.cpp
  LIBS kubox_core)

if(KUBOX_BUILD_BENCH)
  add_executable(core_bench ${KUBOX_CORE_DIR}/bench/core_bench.cpp)
  target_link_libraries(core_bench PRIVATE kubox_core benchmark::benchmark)
endif()
