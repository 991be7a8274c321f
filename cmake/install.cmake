# Installation (`make install`, or `cmake --install <build> [--prefix <dir>]`;
# DESTDIR is honoured as usual):
#   <prefix>/bin/kubox-quarn-native
#   <prefix>/<KUBOX_PYTHON_INSTALL_DIR>/kubox/__init__.py and the _quarn extension
#
# The package goes where Debian's python3 looks for packages of that prefix:
# lib/python3.X/dist-packages, which is on its search path for /usr/local
# and for /usr.  For any other prefix, put that directory on PYTHONPATH, or
# set KUBOX_PYTHON_INSTALL_DIR (relative to the prefix, or absolute).
#
# Both deliverables link the project's libraries statically and need nothing
# from the build tree once installed.  The stand-in tools are not installed:
# they exist for the tests and the demo, and results made with them say
# nothing about a real mesh.

if(TARGET kubox-quarn-native)
  install(TARGETS kubox-quarn-native RUNTIME DESTINATION bin)
endif()

if(TARGET _quarn)
  set(KUBOX_PYTHON_INSTALL_DIR
      "lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/dist-packages"
      CACHE STRING
      "Directory of the Python package kubox: relative to the install prefix, or absolute")
  install(TARGETS _quarn LIBRARY DESTINATION ${KUBOX_PYTHON_INSTALL_DIR}/kubox)
  install(FILES ${PROJECT_SOURCE_DIR}/python/kubox/__init__.py
          DESTINATION ${KUBOX_PYTHON_INSTALL_DIR}/kubox)
endif()
