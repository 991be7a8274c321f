# Native core kernels shared by the program and the module.
add_library(kubox_core STATIC
  quarn/atomic_file.cpp)
target_include_directories(kubox_core PUBLIC ${PROJECT_SOURCE_DIR})
