// Conversions of environment results shared by the callback runners.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

namespace kubox_quarn::callback_search {

// The environment's attribute when it has one, else None.
inline pybind11::object optional_method(const pybind11::object& env, const char* name) {
  if (pybind11::hasattr(env, name)) return env.attr(name);
  return pybind11::none();
}

// A result that must be a tuple: a tuple unchanged, another sequence by
// Python's tuple conversion (None or a non-sequence raises its TypeError).
inline pybind11::tuple as_tuple(pybind11::object result) {
  return pybind11::tuple(std::move(result));
}

// A done item: converted to an integer, non-zero meaning done.
inline bool done_item(const pybind11::handle& item) { return item.cast<long long>() != 0; }

}  // namespace kubox_quarn::callback_search
