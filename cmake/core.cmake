# Native core kernels (quarn/core/, header quarn/kubox_native_core.h),
# shared by the program and the module.  Above the shared file helpers.
set(KUBOX_CORE_DIR ${PROJECT_SOURCE_DIR})
add_library(kubox_core STATIC
  ${KUBOX_CORE_DIR}/quarn/core/actions.cpp
  ${KUBOX_CORE_DIR}/quarn/core/search.cpp
  ${KUBOX_CORE_DIR}/quarn/core/rewards.cpp
  ${KUBOX_CORE_DIR}/quarn/core/normalize.cpp
  ${KUBOX_CORE_DIR}/quarn/core/tetra.cpp
  ${KUBOX_CORE_DIR}/quarn/core/gmsh.cpp)
target_include_directories(kubox_core PUBLIC ${KUBOX_CORE_DIR})
target_link_libraries(kubox_core PUBLIC kubox_common)

kubox_add_gtest(core_tests
  SOURCES
    ${KUBOX_CORE_DIR}/tests/core/actions_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/search_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/rewards_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/normalize_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/tetra_test.cpp
    ${KUBOX_CORE_DIR}/tests/core/gmsh_test.cpp
  LIBS kubox_core)

if(KUBOX_BUILD_BENCH)
  add_executable(core_bench ${KUBOX_CORE_DIR}/bench/core/core_bench.cpp)
  target_link_libraries(core_bench PRIVATE kubox_core benchmark::benchmark)
endif()
