// Conversions of environment results shared by the callback runners.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

namespace kubox_quarn::callback_search {

// The environment's attribute, or a null object when it has none.  Only an
// AttributeError means "absent" (as for Python's hasattr); any other error
// raised while looking it up reaches the caller unchanged.
inline pybind11::object lookup_attribute(const pybind11::object& env, const char* name) {
  PyObject* found = PyObject_GetAttrString(env.ptr(), name);
  if (found != nullptr) return pybind11::reinterpret_steal<pybind11::object>(found);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pybind11::error_already_set();
  PyErr_Clear();
  return pybind11::object();
}

// The environment's attribute when it has one, else None.
inline pybind11::object optional_method(const pybind11::object& env, const char* name) {
  pybind11::object found = lookup_attribute(env, name);
  if (!found) return pybind11::none();
  return found;
}

// A result that must be a tuple: a tuple unchanged, another sequence by
// Python's tuple conversion (None or a non-sequence raises its TypeError).
inline pybind11::tuple as_tuple(pybind11::object result) {
  return pybind11::tuple(std::move(result));
}

// A done item: converted to an integer, non-zero meaning done.
inline bool done_item(const pybind11::handle& item) { return item.cast<long long>() != 0; }

}  // namespace kubox_quarn::callback_search
