# Stand-ins for the outside tools (manifold surface, tetrahedral mesher,
# convex decomposition), used by the tests and the demo.  They take the same
# command lines as the real tools but carry names of their own.
foreach(tool manifoldplus ftetwild coacd)
  add_executable(standin-${tool} tools/standin_${tool}.cpp)
  target_include_directories(standin-${tool} PRIVATE ${PROJECT_SOURCE_DIR})
endforeach()
