// Bindings of the searches that drive a Python environment, and of the
// box-set float-bits key.
#include <pybind11/stl.h>

#include "quarn/module/callback_search/runner.h"

namespace py = pybind11;

namespace kubox_quarn {

void register_callback_search_functions(py::module_& m) {
  m.def("bbox_rot_state_key", &bbox_rot_state_key_py);
  m.def("run_mcts_callbacks", &run_mcts_callbacks_py, py::arg("args"), py::arg("env"),
        py::arg("num_iter"), py::arg("action_prior_logits") = std::vector<double>{},
        py::arg("action_value_logits") = std::vector<double>{});
  m.def("run_greedy_refine_callbacks", &run_greedy_refine_callbacks_py);
}

}  // namespace kubox_quarn
