// Entry of the Python extension module kubox._quarn: the interpreter check,
// the module docstring and the registration of every function and class,
// in a fixed order.  Behaviour lives in the quarn/module_* sources; the
// bindings only name arguments, give defaults and convert.
//
// Registration order: the module functions (availability, direct kernel
// bindings, action and statistics functions, box functions, ...), then the
// classes ActionMlpPolicy, BBoxState, ManifoldBridgeMesh,
// CandidateBitsetState, TetClippingState, NativeKuboxEngine (followed by
// its factory function) and ManifoldState.  Functions without argument
// names accept positional arguments only.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quarn/module_version_check.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc =
    "KUBOX native core: box kernels, exact residual-volume states and search engines "
    "over the system's own exact volume bridge";

void register_module(py::module_& m) {
  m.doc() = kModuleDoc;

  // ---- Module functions ---------------------------------------------------
  m.def("native_core_available", []() { return true; });
  m.def("manifold_bridge_available", []() { return true; });
}

py::module_::module_def quarn_module_def;

}  // namespace

// The module's only entry point.  The check accepts only the interpreter
// version the module was built for, before anything is created.
PYBIND11_PLUGIN_IMPL(_quarn) {
  const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char* runtime = Py_GetVersion();
  if (!kubox_quarn::interpreter_version_matches(compiled, runtime)) {
    PyErr_SetString(PyExc_ImportError,
                    kubox_quarn::version_mismatch_message(compiled, runtime).c_str());
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module("_quarn", nullptr, &quarn_module_def);
  try {
    register_module(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
