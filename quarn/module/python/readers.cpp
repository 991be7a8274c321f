/*
 * Reads optional settings from Python objects with C++ defaults: the attr_*_py readers look up an
 * attribute by name and convert it, while the context readers fetch a dictionary item, test it for
 * truth and convert it.
 */
#include "quarn/module/python/readers.h"

namespace py = pybind11;

namespace kubox_quarn {

namespace {

// A failing attribute lookup counts as absent.
bool has_attr(const py::handle& object, const char* name) {
  const int found = PyObject_HasAttrString(object.ptr(), name);
  // Only a result of exactly 1 counts as present.
  return found == 1;
}

}  // namespace

double attr_double_py(const py::handle& object, const char* name, double fallback) {
  if (!has_attr(object, name)) {
    return fallback;
  }
  // pybind11 raises a cast error when the value cannot convert, such as a string read as a double.
  return object.attr(name).cast<double>();
}

std::size_t attr_size_py(const py::handle& object, const char* name, std::size_t fallback) {
  if (!has_attr(object, name)) {
    return fallback;
  }
  return object.attr(name).cast<std::size_t>();
}

bool attr_bool_py(const py::handle& object, const char* name, bool fallback) {
  if (!has_attr(object, name)) {
    return fallback;
  }
  return object.attr(name).cast<bool>();
}

std::string attr_string_py(const py::handle& object, const char* name,
                           const std::string& fallback) {
  if (!has_attr(object, name)) {
    return fallback;
  }
  // The value goes through Python str first, so any attribute type is accepted; an integer 5 reads
  // as "5".
  return py::str(object.attr(name)).cast<std::string>();
}

py::object dict_get_object(const py::dict& dict, const std::string& key) {
  py::str py_key(key);
  if (!dict.contains(py_key)) {
    return py::none();
  }
  return dict[py_key];
}

bool object_truthy(const py::handle& object) {
  return !object.is_none() && py::bool_(py::reinterpret_borrow<py::object>(object));
}

double context_double_or(const py::dict& context, const std::string& key, double fallback) {
  py::object value = dict_get_object(context, key);
  // A missing key, None, 0, 0.0 and any other falsy item all give the fallback, so a stored 0.0
  // cannot be read back as zero.
  if (!object_truthy(value)) {
    return fallback;
  }
  return value.cast<double>();
}

}  // namespace kubox_quarn
