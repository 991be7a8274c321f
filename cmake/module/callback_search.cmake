# The searches that drive a Python environment through callbacks
# (quarn/module/callback_search/).  Their rules (options, masks, keys) need
# no Python and form kubox_module_callback_search, over the module kernels;
# the runners call into Python and are compiled into the extension
# (cmake/module/bindings.cmake).
add_library(kubox_module_callback_search STATIC
  quarn/module/callback_search/rules.cpp)
target_include_directories(kubox_module_callback_search PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(kubox_module_callback_search PUBLIC kubox_module_core)

kubox_add_gtest(module_callback_search_rules_test
  SOURCES tests/module/callback_search/rules_test.cpp
  LIBS kubox_module_callback_search)

# Runner sources of the extension (use pybind11); add new ones here.
set(KUBOX_MODULE_CALLBACK_SEARCH_SOURCES
  quarn/module/callback_search/runner.cpp
  quarn/module/callback_search/selection.cpp
  quarn/module/callback_search/rollout.cpp
  quarn/module/callback_search/loop.cpp
  quarn/module/callback_search/greedy.cpp
)
