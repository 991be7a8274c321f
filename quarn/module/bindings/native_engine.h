// Registration of the class NativeKuboxEngine and of its factory function
// native_kubox_engine_from_gmsh, which follows it in the module's order.
#pragma once

#include <pybind11/pybind11.h>

namespace kubox_quarn {

void register_native_kubox_engine(pybind11::module_& m);

}  // namespace kubox_quarn
