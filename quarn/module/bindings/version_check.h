// The interpreter check made before the module is created: a module built
// for Python X.Y loads only into an interpreter whose version string starts
// with "X.Y" followed by something other than a digit (3.11 accepts
// "3.11.2 (main, ...)" and refuses "3.1", "3.110" and "3.12.0").
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace kubox_quarn {

inline bool interpreter_version_matches(const char* compiled, const char* runtime) {
  const std::size_t len = std::strlen(compiled);
  if (std::strncmp(runtime, compiled, len) != 0) {
    return false;
  }
  const char next = runtime[len];
  return !(next >= '0' && next <= '9');
}

inline std::string version_mismatch_message(const char* compiled, const char* runtime) {
  return std::string("Python version mismatch: module was compiled for Python ") + compiled +
         ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace kubox_quarn
