# The extension _quarn (quarn/module/bindings/): the module entry and the
# registrations of every function and class, over all the module's folders.
#
# The extension is written to ${KUBOX_PYTHON_DIR}/kubox/ next to a copy of
# python/kubox/__init__.py, so that PYTHONPATH=<build>/python imports it
# straight from the build tree.  It links the core kernels, the volume
# bridge and the engine statically and keeps every kubox_native_* and
# kubox_manifold_* function in its dynamic symbol table (whole archives;
# the kernels carry default visibility in their headers).

# Binding sources of the extension (use pybind11); add new ones here.
set(KUBOX_MODULE_BINDING_SOURCES
  quarn/module/bindings/kubox_quarn_module.cpp
  quarn/module/bindings/kernels.cpp
  quarn/module/bindings/native_engine.cpp
  quarn/module/bindings/callback_search.cpp
)

pybind11_add_module(_quarn MODULE NO_EXTRAS
  ${KUBOX_MODULE_BINDING_SOURCES}
  ${KUBOX_MODULE_PYTHON_SOURCES}
  ${KUBOX_MODULE_CALLBACK_SEARCH_SOURCES})
target_include_directories(_quarn PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(_quarn PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${KUBOX_PYTHON_DIR}/kubox)
target_link_libraries(_quarn PRIVATE kubox_quarn_native)

# The core, the bridge and the engine go in whole, so that every exported
# kernel stays in the module's dynamic symbol table.
set(whole_archive_files)
foreach(lib kubox_core kubox_bridge kubox_engine)
  if(TARGET ${lib})
    target_link_libraries(_quarn PRIVATE ${lib})
    list(APPEND whole_archive_files $<TARGET_FILE:${lib}>)
  endif()
endforeach()
if(whole_archive_files)
  target_link_options(_quarn PRIVATE
    LINKER:--whole-archive ${whole_archive_files} LINKER:--no-whole-archive)
endif()

add_custom_command(TARGET _quarn POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${PROJECT_SOURCE_DIR}/python/kubox/__init__.py
          ${KUBOX_PYTHON_DIR}/kubox/__init__.py)
