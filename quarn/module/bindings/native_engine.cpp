// Python face of NativeKuboxEngine: argument names and defaults, and the
// run records turned into dictionaries with a fixed key order.
#include "quarn/module/bindings/native_engine.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarn/module/engine/native_engine.h"

namespace py = pybind11;

namespace kubox_quarn {

namespace {

// Exposes NativeKuboxEngine to Python with keyword names and defaults, and turns each run's result
// struct into a Python dict. Each run method is wrapped in a lambda that calls the engine and
// hands the returned struct to the matching builder below. Python dicts keep insertion order, so
// keys appear in the order they are assigned here. Vectors become Python lists through the
// pybind11 STL conversions. The MCTS tuning keywords are packed into one NativeMctsSettings by
// make_settings before the engine sees them.
py::dict refine_dict(const NativeRefineResult& r) {
  py::dict out;
  out["actions"] = py::cast(r.actions);
  out["rewards"] = py::cast(r.rewards);
  out["last_bbox_score"] = r.last_bbox_score;
  out["best_bbox_score"] = r.best_bbox_score;
  out["axis_only"] = r.axis_only;
  out["recenter_enabled"] = r.recenter_enabled;
  return out;
}

// Repeats the refine keys, adds the search counters and tree, and keeps the same key order on
// every call, so both the refine and MCTS parts of a combined result read alike.
py::dict mcts_dict(const NativeMctsResult& r) {
  py::dict out;
  out["best_reward"] = r.best_reward;
  out["iterations_run"] = r.iterations_run;
  out["node_count"] = r.node_count;
  out["actions"] = py::cast(r.actions);
  out["rewards"] = py::cast(r.rewards);
  out["last_bbox_score"] = r.last_bbox_score;
  out["best_bbox_score"] = r.best_bbox_score;
  out["axis_only"] = r.axis_only;
  out["recenter_enabled"] = r.recenter_enabled;
  out["tree"] = r.tree;
  out["transposition_hits"] = r.transposition_hits;
  out["transposition_table_size"] = r.transposition_table_size;
  return out;
}

// Nests the refine and MCTS dicts under their own keys, and copies the combined scores and stats
// to the top level. "command" and the two single-state flags are constants that do not depend on
// the result.
py::dict refine_mcts_dict(const NativeRefineMctsResult& r) {
  py::dict out;
  out["command"] = "refine-mcts";
  out["single_state_bridge"] = true;
  out["single_engine_state"] = true;
  out["refine"] = refine_dict(r.refine);
  out["mcts"] = mcts_dict(r.mcts);
  out["last_bbox_score"] = r.last_bbox_score;
  out["best_bbox_score"] = r.best_bbox_score;
  out["stats"] = py::cast(r.stats);
  return out;
}

// "heap" and "ordered_delta_queue" are constant true flags. The three candidate counters are
// copied as plain numbers.
py::dict merge_dict(const NativeMergeResult& r) {
  py::dict out;
  out["merges"] = py::cast(r.merges);
  out["rewards"] = py::cast(r.rewards);
  out["active_indices"] = py::cast(r.active_indices);
  out["bounds"] = py::cast(r.bounds);
  out["heap"] = true;
  out["ordered_delta_queue"] = true;
  out["candidate_inserts"] = r.candidate_inserts;
  out["candidate_erases"] = r.candidate_erases;
  out["candidate_queries"] = r.candidate_queries;
  return out;
}

// with_adjacency adds three keys. run_partition_merge passes false and the auto-adjacency variant
// passes true, so only the variant that computes its own pairs reports them.
py::dict partition_merge_dict(const NativePartitionMergeResult& r, bool with_adjacency) {
  py::dict out;
  out["merges"] = py::cast(r.merges);
  out["rewards"] = py::cast(r.rewards);
  out["active_indices"] = py::cast(r.active_indices);
  out["partitions"] = py::cast(r.partitions);
  out["bounds"] = py::cast(r.bounds);
  out["rotations"] = py::cast(r.rotations);
  out["tilted"] = r.tilted;
  out["ordered_delta_queue"] = true;
  out["candidate_inserts"] = r.candidate_inserts;
  out["candidate_erases"] = r.candidate_erases;
  out["candidate_queries"] = r.candidate_queries;
  if (with_adjacency) {
    out["adjacency_pairs"] = py::cast(r.adjacency_pairs);
    // Taken from the pair list itself, so it always equals the length of "adjacency_pairs" in the
    // same dict.
    out["adjacency_pair_count"] = r.adjacency_pairs.size();
    out["adjacency_only_nearby"] = r.adjacency_only_nearby;
  }
  return out;
}

// Gathers the loose Python keywords shared by run_mcts and run_refine_then_mcts into one settings
// struct, so both bindings fill it the same way.
NativeMctsSettings make_settings(double cover_penalty, double pen_rate, double exp_weight,
                                 double gamma, std::uint64_t seed,
                                 std::vector<double> action_prior_logits,
                                 std::vector<double> action_value_logits, double prior_weight,
                                 double value_weight, bool transposition_table,
                                 std::size_t transposition_table_size,
                                 std::size_t action_prior_top_k) {
  NativeMctsSettings s;
  s.cover_penalty = cover_penalty;
  s.pen_rate = pen_rate;
  s.exp_weight = exp_weight;
  s.gamma = gamma;
  s.seed = seed;
  // The logit vectors arrive by value from the Python conversion and are moved along, so each list
  // is converted once and not copied again.
  s.action_prior_logits = std::move(action_prior_logits);
  s.action_value_logits = std::move(action_value_logits);
  s.prior_weight = prior_weight;
  s.value_weight = value_weight;
  s.transposition_table = transposition_table;
  s.transposition_table_size = transposition_table_size;
  s.action_prior_top_k = action_prior_top_k;
  return s;
}

}  // namespace

// Must run before Python code can construct NativeKuboxEngine or call the factory below. It
// registers the class with every method, then the module-level factory.
void register_native_kubox_engine(py::module_& m) {
  using Engine = NativeKuboxEngine;
  // The constructor takes 15 parameters: the seven geometry arrays are required and the rest have
  // defaults. Omitting "category" gives an empty string, and omitting "volume_method" gives
  // "mesh".
  py::class_<Engine>(m, "NativeKuboxEngine")
      .def(py::init<const DoubleRows&, const SizeRows&, const SizeRows&,
                    const std::vector<double>&, const DoubleRows&, const DoubleRows&,
                    const DoubleRows&, const std::string&, std::size_t, double, double, double,
                    bool, std::size_t, const std::string&>(),
           py::arg("vertices"), py::arg("faces"), py::arg("voxels"), py::arg("tet_volumes"),
           py::arg("centroids"), py::arg("bounds"), py::arg("rotations"),
           py::arg("category") = std::string(), py::arg("num_action_scale") = std::size_t{2},
           py::arg("action_unit") = 0.01, py::arg("volume_sum") = 0.0,
           py::arg("last_bbox_score") = 0.0, py::arg("stateful_union_cache") = true,
           py::arg("cache_capacity") = std::size_t{65536}, py::arg("volume_method") = "mesh")
      .def("boxes", &Engine::boxes)
      .def("best_boxes", &Engine::best_boxes)
      .def("stats", &Engine::stats)
      .def("recompute_score", &Engine::recompute_score, py::arg("cover_penalty"),
           py::arg("pen_rate") = 1.0)
      .def(
          "run_refine",
          [](Engine& engine, std::size_t max_steps, double cover_penalty, double pen_rate) {
            // Returns a dict instead of the raw struct. pen_rate defaults to 1.0, the same as
            // recompute_score.
            return refine_dict(engine.run_refine(max_steps, cover_penalty, pen_rate));
          },
          py::arg("max_steps"), py::arg("cover_penalty"), py::arg("pen_rate") = 1.0)
      .def(
          "run_mcts",
          [](Engine& engine, std::size_t num_iter, std::size_t max_step, double cover_penalty,
             double pen_rate, double exp_weight, double gamma, std::uint64_t seed,
             std::vector<double> action_prior_logits, std::vector<double> action_value_logits,
             double prior_weight, double value_weight, bool transposition_table,
             std::size_t transposition_table_size, std::size_t action_prior_top_k) {
            // A call without logits passes empty vectors and weights of 0.0. The default seed is
            // fixed, so repeated calls with no seed argument pass the engine the same seed.
            return mcts_dict(engine.run_mcts(
                num_iter, max_step,
                make_settings(cover_penalty, pen_rate, exp_weight, gamma, seed,
                              std::move(action_prior_logits), std::move(action_value_logits),
                              prior_weight, value_weight, transposition_table,
                              transposition_table_size, action_prior_top_k)));
          },
          py::arg("num_iter"), py::arg("max_step"), py::arg("cover_penalty"),
          py::arg("pen_rate") = 1.0, py::arg("exp_weight") = 0.001, py::arg("gamma") = 1.0,
          py::arg("seed") = std::uint64_t{7777},
          py::arg("action_prior_logits") = std::vector<double>(),
          py::arg("action_value_logits") = std::vector<double>(), py::arg("prior_weight") = 0.0,
          py::arg("value_weight") = 0.0, py::arg("transposition_table") = false,
          py::arg("transposition_table_size") = std::size_t{8192},
          py::arg("action_prior_top_k") = std::size_t{0})
      .def(
          "run_refine_then_mcts",
          [](Engine& engine, std::size_t refine_max_steps, std::size_t mcts_iter,
             std::size_t mcts_max_step, double cover_penalty, double pen_rate, double exp_weight,
             double gamma, std::uint64_t seed, std::vector<double> action_prior_logits,
             std::vector<double> action_value_logits, double prior_weight, double value_weight,
             bool transposition_table, std::size_t transposition_table_size,
             std::size_t action_prior_top_k) {
            // Uses the same defaults as run_mcts for every shared keyword. Only the refine step
            // budget and the MCTS iteration and step counts are specific to this call.
            return refine_mcts_dict(engine.run_refine_then_mcts(
                refine_max_steps, mcts_iter, mcts_max_step,
                make_settings(cover_penalty, pen_rate, exp_weight, gamma, seed,
                              std::move(action_prior_logits), std::move(action_value_logits),
                              prior_weight, value_weight, transposition_table,
                              transposition_table_size, action_prior_top_k)));
          },
          py::arg("refine_max_steps"), py::arg("mcts_iter"), py::arg("mcts_max_step"),
          py::arg("cover_penalty"), py::arg("pen_rate") = 1.0, py::arg("exp_weight") = 0.001,
          py::arg("gamma") = 1.0, py::arg("seed") = std::uint64_t{7777},
          py::arg("action_prior_logits") = std::vector<double>(),
          py::arg("action_value_logits") = std::vector<double>(), py::arg("prior_weight") = 0.0,
          py::arg("value_weight") = 0.0, py::arg("transposition_table") = false,
          py::arg("transposition_table_size") = std::size_t{8192},
          py::arg("action_prior_top_k") = std::size_t{0})
      .def(
          "run_merge",
          [](Engine& engine, const SizeRows& adjacency_pairs, double merge_eps,
             double shape_volume, std::size_t final_k) {
            // With the defaults, merge_eps and shape_volume are 0.0 and final_k is 0. The engine
            // receives these values exactly as given.
            return merge_dict(engine.run_merge(adjacency_pairs, merge_eps, shape_volume, final_k));
          },
          py::arg("adjacency_pairs"), py::arg("merge_eps") = 0.0, py::arg("shape_volume") = 0.0,
          py::arg("final_k") = std::size_t{0})
      .def(
          "run_partition_merge",
          [](Engine& engine, const SizeRows& partitions, const SizeRows& adjacency_pairs,
             double merge_eps, double shape_volume, std::size_t final_k, bool tilted) {
            // The caller supplies adjacency_pairs here, so the result omits the adjacency keys.
            return partition_merge_dict(
                engine.run_partition_merge(partitions, adjacency_pairs, merge_eps, shape_volume,
                                           final_k, tilted),
                false);
          },
          py::arg("partitions"), py::arg("adjacency_pairs"), py::arg("merge_eps") = 0.0,
          py::arg("shape_volume") = 0.0, py::arg("final_k") = std::size_t{0},
          py::arg("tilted") = false)
      .def("partition_adjacency_pairs", &Engine::partition_adjacency_pairs, py::arg("partitions"),
           py::arg("only_nearby") = true)
      .def(
          "run_partition_merge_auto_adjacency",
          [](Engine& engine, const SizeRows& partitions, bool only_nearby, double merge_eps,
             double shape_volume, std::size_t final_k, bool tilted) {
            // Adjacency is derived by the engine from the partitions, with only_nearby defaulting
            // to true as in partition_adjacency_pairs. The result therefore includes the pairs it
            // used and their count.
            return partition_merge_dict(
                engine.run_partition_merge_auto_adjacency(partitions, only_nearby, merge_eps,
                                                          shape_volume, final_k, tilted),
                true);
          },
          py::arg("partitions"), py::arg("only_nearby") = true, py::arg("merge_eps") = 0.0,
          py::arg("shape_volume") = 0.0, py::arg("final_k") = std::size_t{0},
          py::arg("tilted") = false)
      .def("export_obj", &Engine::export_obj, py::arg("path"))
      .def("export_bbox_dir", &Engine::export_bbox_dir, py::arg("directory"));

  // Shares the defaults of the constructor's trailing parameters, but takes a mesh file path in
  // place of the seven geometry arrays.
  m.def("native_kubox_engine_from_gmsh", &native_kubox_engine_from_gmsh_py, py::arg("msh_path"),
        py::arg("bounds"), py::arg("rotations"), py::arg("category") = std::string(),
        py::arg("num_action_scale") = std::size_t{2}, py::arg("action_unit") = 0.01,
        py::arg("volume_sum") = 0.0, py::arg("last_bbox_score") = 0.0,
        py::arg("stateful_union_cache") = true, py::arg("cache_capacity") = std::size_t{65536},
        py::arg("volume_method") = "mesh");
}

}  // namespace kubox_quarn
