// Test-only extension that exposes the module's Python readers, so that
// pytest can drive them with real Python objects.  Not part of kubox.
#include <pybind11/pybind11.h>

#include "quarn/module/python/readers.h"

namespace py = pybind11;

PYBIND11_MODULE(kubox_readers_probe, m) {
  m.def("attr_double", &kubox_quarn::attr_double_py);
  m.def("attr_size", &kubox_quarn::attr_size_py);
  m.def("attr_bool", &kubox_quarn::attr_bool_py);
  m.def("attr_string", &kubox_quarn::attr_string_py);
  m.def("dict_get_object", &kubox_quarn::dict_get_object);
  m.def("object_truthy", &kubox_quarn::object_truthy);
  m.def("context_double_or", &kubox_quarn::context_double_or);
}
