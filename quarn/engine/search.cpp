// Greedy refine, Monte Carlo tree search and the combined run, each over
// one residual-volume state of the volume bridge.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn/kubox_native_engine.h"
#include "quarn/engine/internal.h"
#include "quarn/common/paths.h"
#include "quarn/bridge/manifold_bridge.h"

namespace kubox_native {

namespace {

using Clock = std::chrono::steady_clock;

// Counts whole nanoseconds first and then divides; for example, 1500000000 ns gives 1.5 seconds.
double seconds_between(Clock::time_point start, Clock::time_point end) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
           1e9;
}

// Everything a search run reads from its input files.
struct SearchInputs {
    GmshMesh mesh;
    GmshMesh surface;
    BBoxParams params;
    // This default is always overwritten by load_search_inputs with the mesh's tetrahedron volume
    // sum.
    double volume_sum = 1.0;
};

// Steps run in order: load the mesh, check that it has tetrahedra, derive the scoring surface from
// it, load the boxes, check that they are finite, and then sum the volume. Any failure throws
// before a state exists.
SearchInputs load_search_inputs(const std::string& msh_path,
                                const std::string& bbox_params_path) {
    SearchInputs inputs;
    inputs.mesh = load_gmsh_mesh(msh_path);
    require_tetrahedra(inputs.mesh, msh_path);
    inputs.surface = scoring_surface_mesh(msh_path, inputs.mesh);
    inputs.params = load_bbox_params_file(bbox_params_path);
    // The boxes are written back as JSON numbers, which cannot hold NaN or
    // infinity: refuse such input now rather than after the search.
    for (const std::vector<double>* values : {&inputs.params.bounds, &inputs.params.rotations}) {
        for (const double value : *values) {
            if (!std::isfinite(value)) {
                throw std::runtime_error("bbox params hold a value that is not finite (" +
                                         format_number(value) + ") in: " + bbox_params_path);
            }
        }
    }
    inputs.volume_sum = tetra_volume_sum(inputs.mesh);
    return inputs;
}

// The state of a run over the input boxes, holding their score (which
// fails the run, naming the box file, when it is not finite).
struct StartedState {
    NativeStatePtr state;
    double initial_score = 0.0;
};

// The penalty weights are passed separately from settings so the combined run can score with the
// refine weights. The final reset puts the state back at the input boxes with the computed score,
// so later score reads start from it.
StartedState start_state(const SearchInputs& inputs, const NativeSearchConfig& settings,
                         double cover_penalty, double pen_rate,
                         const std::string& bbox_params_path) {
    StartedState started;
    started.state = make_state(inputs.surface, inputs.params, inputs.volume_sum, settings);
    started.initial_score =
        initial_state_score(started.state.get(), cover_penalty, pen_rate, bbox_params_path);
    reset_state(started.state.get(), inputs.params, started.initial_score);
    return started;
}

// Node of the search tree.  A dead node was reached by a move the state
// refused (no finite reward): it is never selected again.
struct Node {
    // Actions not yet expanded from this node; each is removed when its child is created.
    std::vector<std::size_t> untried;
    // child_actions and child_ids are parallel: position p holds a child's action and its index in
    // the node vector.
    std::vector<std::size_t> child_actions;
    std::vector<std::size_t> child_ids;
    std::size_t visits = 0;
    // Running mean of the returns backed up through this node; visits is that mean's count.
    double q = 0.0;
    bool dead = false;
};

// Computes the sum of reward[i] * gamma^i. For example, rewards {1, 2} with gamma 0.5 give 1 + 1 =
// 2. Empty rewards give 0.
double discounted_return(const std::vector<double>& rewards, double gamma) {
    double total = 0.0;
    double discount = 1.0;
    for (const double reward : rewards) {
        total += reward * discount;
        discount *= gamma;
    }
    return total;
}

// An exact comparison: any nonzero weight, including a negative one, switches expansion to static
// scoring.
bool all_weights_zero(const NativeSearchConfig& config) {
    return config.action_prior_weight == 0.0 && config.puct_prior_weight == 0.0 &&
           config.action_value_weight == 0.0;
}

// Transposition table of bounded size; when full, the oldest entry leaves.
struct TranspositionTable {
    std::unordered_map<std::string, double> values;
    // Keys in store order; the front entry is the first one evicted.
    std::deque<std::string> insertion_order;

    const double* find(const std::string& key) const {
        const auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
    // Evicts from the front until the map is below capacity, then inserts. With capacity 2 and A
    // and B stored, storing C removes A, leaving B and C. Callers store only keys that find
    // missed, so no key is ever queued twice.
    void store(const std::string& key, double value, std::size_t capacity) {
        while (!insertion_order.empty() && values.size() >= capacity) {
            values.erase(insertion_order.front());
            insertion_order.pop_front();
        }
        values.emplace(key, value);
        insertion_order.push_back(key);
    }
};

}  // namespace

// Has two modes. Without native_recenter, the whole greedy loop runs inside the bridge segment
// call, whose zero return throws segment_failure. With it, the loop below scores every candidate,
// axis and recenter, against the current score each step.
RefinePhaseOutcome run_refine_phase(void* state, const GmshMesh& mesh,
                                    const std::vector<double>& centroids,
                                    const NativeSearchConfig& config,
                                    const char* segment_failure) {
    const std::vector<double> scales = action_scales(config.num_action_scale);
    const std::size_t n_boxes = kubox_manifold_state_num_boxes(state);
    // One slot per allowed step. The loop stops at max_step, so outcome.steps always indexes a
    // valid slot.
    std::vector<std::int64_t> actions(config.max_step, -1);
    std::vector<double> rewards(config.max_step, 0.0);
    RefinePhaseOutcome outcome;
    // Starting from the state's score means a run with zero steps reports the score unchanged.
    outcome.last = kubox_manifold_state_last_bbox_score(state);

    if (!config.native_recenter) {
        std::size_t steps = 0;
        double last = outcome.last;
        if (kubox_manifold_state_greedy_axis_refine_segment(
                state, config.num_action_scale, config.action_unit, config.cover_penalty,
                config.pen_rate, config.max_step, scales.data(), actions.data(), rewards.data(),
                &steps, &last) == 0) {
            throw std::runtime_error(segment_failure);
        }
        outcome.steps = steps;
        outcome.last = last;
        return outcome;
    }

    const std::vector<std::size_t> candidates = all_search_actions(n_boxes, config);
    // With max_step 0 no move is tried, and the outcome keeps zero steps.
    if (config.max_step == 0) return outcome;
    while (true) {
        // Re-read on each pass because the applied move changed the score that rewards are
        // measured against.
        const double current = kubox_manifold_state_last_bbox_score(state);
        if (candidates.empty()) break;
        double best = -std::numeric_limits<double>::infinity();
        std::size_t best_action = 0;
        for (const std::size_t id : candidates) {
            double reward = 0.0;
            if (is_recenter_action(id, config)) {
                reward = score_recenter_action(state, mesh, centroids, id, config, current,
                                               outcome.recenter_invalid);
            } else {
                // Subtracting the current score makes the reward an improvement, so a positive
                // value means the move helps.
                reward = kubox_manifold_state_score_axis_action(
                             state, static_cast<std::int64_t>(id), config.num_action_scale,
                             config.action_unit, config.cover_penalty, config.pen_rate,
                             scales.data()) -
                         current;
            }
            // The strict comparison keeps the first of equal rewards, and a NaN reward never wins.
            if (reward > best) {
                best = reward;
                best_action = id;
            }
        }
        // Stops when no candidate improves the score, or when all rewards were NaN and best is
        // still -infinity.
        if (!std::isfinite(best) || best <= 0.0) break;
        const double r = apply_search_action(state, mesh, centroids, best_action, config, scales,
                                             outcome.recenter_applies, outcome.recenter_invalid);
        // The applied reward can differ from the scored one; a non-improving or non-finite
        // application ends the run without being recorded.
        if (!std::isfinite(r) || r <= 0.0) break;
        actions[outcome.steps] = static_cast<std::int64_t>(best_action);
        rewards[outcome.steps] = r;
        outcome.steps += 1;
        outcome.last = kubox_manifold_state_last_bbox_score(state);
        if (outcome.steps >= config.max_step) break;
    }
    return outcome;
}

namespace {

// Position in `untried` of the next action to expand: a uniform draw, or,
// when prior or value weights are set, a uniform draw among the positions
// of the best static score.
template <typename Generator>
std::size_t expansion_position(const std::vector<std::size_t>& untried,
                               const NativeSearchConfig& config, Generator& rng) {
    // With all three weights zero, every action has the same standing, so the plain uniform draw
    // is used.
    if (all_weights_zero(config)) return uniform_draw(rng, untried.size());
    std::vector<std::size_t> best_positions;
    double greatest = -std::numeric_limits<double>::infinity();
    for (std::size_t p = 0; p < untried.size(); ++p) {
        const double score = native_action_static_score(untried[p], config);
        // NaN scores fail both comparisons and never join the best positions.
        if (score > greatest) {
            greatest = score;
            best_positions.assign(1, p);
        } else if (score == greatest) {
            best_positions.push_back(p);
        }
    }
    // Every score NaN: draw among all untried positions.
    if (best_positions.empty()) return uniform_draw(rng, untried.size());
    return best_positions[uniform_draw(rng, best_positions.size())];
}

// Greedy rollout of at most `remaining` axis steps through the bridge;
// appends the applied rewards (positive and finite ones only; the bridge
// records nothing else) and stops when the step budget is reached.
void greedy_rollout(void* state, std::size_t n_boxes, const NativeSearchConfig& config,
                    const std::vector<double>& scales, std::size_t steps,
                    std::vector<double>& rewards) {
    // The expansion step has already used one step of the budget. For example, max_step 5 with
    // steps 0 leaves 4 rollout steps. The caller runs this only when steps + 1 < max_step, so the
    // subtraction cannot wrap.
    const std::size_t remaining = config.max_step - (steps + 1);
    // Every box starts enabled in the mask; next_mask receives the bridge's output mask and is not
    // read afterwards. With no boxes, null pointers are passed instead.
    std::vector<std::uint8_t> mask(n_boxes, 1);
    std::vector<std::uint8_t> next_mask(n_boxes, 1);
    std::vector<std::int64_t> actions(remaining, -1);
    std::vector<double> best_rewards(remaining, 0.0);
    std::vector<double> applied_rewards(remaining, 0.0);
    std::size_t rollout_steps = 0;
    double rollout_last = kubox_manifold_state_last_bbox_score(state);
    const int ok = kubox_manifold_state_greedy_axis_rollout_segment(
        state, n_boxes > 0 ? mask.data() : nullptr, config.num_action_scale, config.action_unit,
        config.cover_penalty, config.pen_rate, remaining, scales.data(), actions.data(),
        best_rewards.data(), applied_rewards.data(), n_boxes > 0 ? next_mask.data() : nullptr,
        &rollout_steps, &rollout_last);
    if (ok == 0) return;  // not an error: the iteration keeps what it has
    // Steps stop at the first non-finite reward. A non-positive reward is kept but ends the
    // rollout, as does reaching the budget: steps + idx + 2 counts the expanded step plus idx + 1
    // rollout steps. With max_step 5 and steps 0, it stops after idx 3, giving 5 rewards in all.
    for (std::size_t idx = 0; idx < rollout_steps && idx < remaining; ++idx) {
        const double applied = applied_rewards[idx];
        if (!std::isfinite(applied)) break;
        rewards.push_back(applied);
        if (!(applied > 0.0) || steps + idx + 2 >= config.max_step) break;
    }
}

// Position among the node's children of the live child with the greatest
// UCB value (the first on ties; a NaN value never wins); false when every
// child is dead.
bool select_child(const std::vector<Node>& nodes, const Node& node,
                  const NativeSearchConfig& config, std::size_t& chosen) {
    bool found = false;
    double best_ucb = -std::numeric_limits<double>::infinity();
    // Adding one to both visit counts keeps the log positive and avoids division by zero for
    // unvisited children. For example, with parent visits 2 and child visits 0, explore =
    // exp_weight * sqrt(ln 4 / 1), about 1.18 * exp_weight.
    const double parent_visits = static_cast<double>(node.visits + 1);
    for (std::size_t p = 0; p < node.child_ids.size(); ++p) {
        const Node& child = nodes[node.child_ids[p]];
        if (child.dead) continue;
        const std::size_t a = node.child_actions[p];
        const double child_visits = static_cast<double>(child.visits + 1);
        const double explore =
            config.exp_weight * std::sqrt(std::log(parent_visits + 1.0) / child_visits);
        double bonus = 0.0;
        // The prior bonus is divided by the child's visits, so it fades as the child is explored.
        // Actions beyond the logits vector get no bonus.
        if (config.puct_prior_weight != 0.0 && a < config.action_prior_logits.size()) {
            bonus = config.action_prior_logits[a] * config.puct_prior_weight / child_visits + 0.0;
        }
        // Unlike the prior bonus, the value bonus does not decay with visits.
        if (config.action_value_weight != 0.0 && a < config.action_value_logits.size()) {
            bonus += config.action_value_weight * config.action_value_logits[a];
        }
        const double ucb = (explore + child.q) + bonus;
        // A NaN value on the first live child leaves best_ucb at -infinity, so any later child
        // with a non-NaN value replaces it.
        if (!found) {
            // The first live child is the choice unless a later one wins.
            found = true;
            chosen = p;
            if (ucb > best_ucb) best_ucb = ucb;
        } else if (ucb > best_ucb) {
            best_ucb = ucb;
            chosen = p;
        }
    }
    return found;
}

}  // namespace

MctsPhaseOutcome run_mcts_phase(void* state, const GmshMesh& mesh,
                                const std::vector<double>& centroids,
                                const NativeSearchConfig& config, const BBoxParams& initial,
                                double initial_score) {
    const std::vector<double> scales = action_scales(config.num_action_scale);
    // Each box takes six numbers in bounds.
    const std::size_t n_boxes = initial.bounds.size() / 6;
    // The root and every new node get the same full list of axis actions as their untried set.
    const std::vector<std::size_t> all_axis_actions = ordered_axis_actions(n_boxes, config);
    // Seeded from the configuration, so the same seed and inputs repeat the same expansion draws.
    std::mt19937_64 rng(config.seed);

    std::vector<Node> nodes(1);
    nodes[0].untried = all_axis_actions;
    TranspositionTable transpositions;

    MctsPhaseOutcome outcome;
    outcome.best_params = initial;
    // best_return starts at 0, so only a positive return can replace the input boxes as best.
    outcome.best_score = initial_score;
    outcome.best_return = 0.0;
    const auto apply = [&](std::size_t action) {
        return apply_search_action(state, mesh, centroids, action, config, scales,
                                   outcome.recenter_applies, outcome.recenter_invalid);
    };

    // A move the state refuses (no finite reward) leaves the state as it
    // was; its child is marked dead, is never selected again, and nothing
    // of the refusal enters any node's statistics.
    std::vector<std::size_t> path;
    std::vector<double> rewards;
    while (outcome.iterations_run < config.mcts_iter) {
        // Every iteration replays its moves from the root's boxes and score.
        reset_state(state, initial, initial_score);
        path.clear();
        rewards.clear();
        std::size_t node_id = 0;
        std::size_t steps = 0;

        // The root enters the path so that its visits count for the UCB of its children. With
        // max_step 0 the path stays empty and iterations only count up.
        if (config.max_step > 0) path.push_back(0);
        while (config.max_step > 0) {
            if (!nodes[node_id].untried.empty()) {
                // This reference must not be used after the emplace_back below, which may
                // reallocate nodes.
                std::vector<std::size_t>& untried = nodes[node_id].untried;
                const std::size_t pos = expansion_position(untried, config, rng);
                const std::size_t action = untried[pos];
                // Swap-with-last removal takes O(1) time but reorders the remaining untried
                // actions.
                untried[pos] = untried.back();
                untried.pop_back();
                const double r = apply(action);
                const std::size_t child = nodes.size();
                nodes[node_id].child_actions.push_back(action);
                nodes[node_id].child_ids.push_back(child);
                nodes.emplace_back();
                nodes.back().untried = all_axis_actions;
                // A refused child is recorded but kept out of the path, so it gets no statistics.
                if (!std::isfinite(r)) {
                    nodes.back().dead = true;
                    break;
                }
                rewards.push_back(r);
                path.push_back(child);
                // Expansion does not advance steps. A rollout follows only an improving move that
                // left budget.
                if (r > 0.0 && steps + 1 < config.max_step) {
                    greedy_rollout(state, n_boxes, config, scales, steps, rewards);
                }
                break;
            }

            std::size_t chosen = 0;
            // When every child is dead, the descent ends at this node.
            if (!select_child(nodes, nodes[node_id], config, chosen)) break;
            const std::size_t child = nodes[node_id].child_ids[chosen];
            const double r = apply(nodes[node_id].child_actions[chosen]);
            steps += 1;
            if (!std::isfinite(r)) {
                nodes[child].dead = true;
                break;
            }
            rewards.push_back(r);
            node_id = child;
            // The child joins the path only when the descent goes on, so a child reached by a
            // non-improving move or by the last allowed step gets no update this iteration.
            if (!(r > 0.0 && steps < config.max_step)) break;
            path.push_back(node_id);
        }

        // The return covers the tree moves followed by any rollout rewards.
        double ret = discounted_return(rewards, config.gamma);
        if (std::isfinite(ret)) {
            if (config.transposition_table) {
                // The key comes from the boxes reached at the end of the iteration. A hit can only
                // raise the return, and the stored value is never replaced by a higher one.
                const std::string key = state_key_from_params(copy_state(state));
                if (const double* stored = transpositions.find(key)) {
                    outcome.transposition_hits += 1;
                    if (*stored > ret) ret = *stored;
                } else if (config.transposition_table_size > 0) {
                    transpositions.store(key, ret, config.transposition_table_size);
                    outcome.transposition_stores += 1;
                }
            }
            for (const std::size_t index : path) {
                Node& node = nodes[index];
                node.visits += 1;
                // Incremental mean: starting from q 0 with a return of 3, q becomes 3; a second
                // return of 1 at visits 2 gives 3 + (1 - 3) / 2 = 2.
                node.q = (ret - node.q) / static_cast<double>(node.visits) + node.q;
            }
            const double current = kubox_manifold_state_last_bbox_score(state);
            // A new best needs both a higher return, possibly raised by the table, and a score no
            // worse than the best so far.
            if (ret > outcome.best_return && current >= outcome.best_score) {
                outcome.best_params = copy_state(state);
                outcome.best_return = ret;
                outcome.best_score = current;
            }
        }
        outcome.iterations_run += 1;
    }

    // Leaves the state at the best boxes found, matching best_params.
    reset_state(state, outcome.best_params, outcome.best_score);
    outcome.node_count = nodes.size();
    for (const Node& node : nodes) {
        if (node.dead) outcome.dead_nodes += 1;
        // Any NaN or infinite q, including one from a table value, clears this flag.
        if (!std::isfinite(node.q)) outcome.node_values_finite = false;
    }
    outcome.transposition_table_size = transpositions.values.size();
    return outcome;
}

namespace {

// The result record of a refine phase written to `output_dir`.
NativeSearchResult refine_result(const RefinePhaseOutcome& refine, const NativeSearchConfig& config,
                                 const std::string& output_dir, double initial_score,
                                 std::size_t exported_boxes, double elapsed_sec) {
    NativeSearchResult result;
    result.command = "refine";
    result.output_dir = output_dir;
    // Both paths name the output directory.
    result.output_path = output_dir;
    result.axis_only = !config.native_recenter;
    result.steps = refine.steps;
    result.initial_bbox_score = initial_score;
    result.last_bbox_score = refine.last;
    result.recenter_applies = refine.recenter_applies;
    result.recenter_invalid = refine.recenter_invalid;
    result.exported_boxes = exported_boxes;
    result.elapsed_sec = elapsed_sec;
    return result;
}

}  // namespace

NativeSearchResult run_refine_files(const std::string& msh_path,
                                    const std::string& bbox_params_path,
                                    const std::string& output_dir,
                                    const NativeSearchConfig& config) {
    const auto started = Clock::now();
    const SearchInputs inputs = load_search_inputs(msh_path, bbox_params_path);
    // Centroids are needed only for recenter actions; otherwise the vector stays empty.
    const std::vector<double> centroids =
        config.native_recenter ? tetra_centroids(inputs.mesh) : std::vector<double>();
    const auto [state, initial_score] =
        start_state(inputs, config, config.cover_penalty, config.pen_rate, bbox_params_path);

    const RefinePhaseOutcome refine = run_refine_phase(state.get(), inputs.mesh, centroids,
                                                       config, "native refine segment failed");
    // Copied after the phase so that both the written boxes and the exported count reflect the
    // refined state.
    const BBoxParams final_params = copy_state(state.get());
    write_bbox_dir(output_dir, final_params);
    const auto ended = Clock::now();

    const NativeSearchResult result =
        refine_result(refine, config, output_dir, initial_score, final_params.bounds.size() / 6,
                      seconds_between(started, ended));
    // Stats are written after the boxes, into the same directory.
    write_stats_file(path_join(output_dir, "native_stats.json"), result);
    return result;
}

namespace {

NativeSearchResult mcts_result(const MctsPhaseOutcome& search, const NativeSearchConfig& config,
                               const std::string& output_dir, double initial_score,
                               double elapsed_sec) {
    NativeSearchResult result;
    result.command = "mcts";
    result.output_dir = output_dir;
    result.output_path = output_dir;
    result.axis_only = !config.native_recenter;
    result.iterations_run = search.iterations_run;
    result.node_count = search.node_count;
    result.exported_boxes = search.best_params.bounds.size() / 6;
    result.best_reward = search.best_return;
    result.initial_bbox_score = initial_score;
    // The reported last score and reward are those of the best iteration, not the final one.
    result.last_bbox_score = search.best_score;
    result.action_prior_logits = config.action_prior_logits.size();
    result.action_value_logits = config.action_value_logits.size();
    result.action_prior_top_k = config.action_prior_top_k;
    result.transposition_table_size = search.transposition_table_size;
    result.transposition_hits = search.transposition_hits;
    result.transposition_stores = search.transposition_stores;
    result.recenter_applies = search.recenter_applies;
    result.recenter_invalid = search.recenter_invalid;
    result.elapsed_sec = elapsed_sec;
    return result;
}

}  // namespace

NativeSearchResult run_mcts_files(const std::string& msh_path,
                                  const std::string& bbox_params_path,
                                  const std::string& output_dir,
                                  const NativeSearchConfig& config) {
    const auto started = Clock::now();
    const SearchInputs inputs = load_search_inputs(msh_path, bbox_params_path);
    const std::vector<double> centroids =
        config.native_recenter ? tetra_centroids(inputs.mesh) : std::vector<double>();
    const auto [state, initial_score] =
        start_state(inputs, config, config.cover_penalty, config.pen_rate, bbox_params_path);

    const MctsPhaseOutcome search = run_mcts_phase(state.get(), inputs.mesh, centroids, config,
                                                   inputs.params, initial_score);
    // best_params equals the state left by the phase, which ends by resetting to it.
    write_bbox_dir(output_dir, search.best_params);
    const auto ended = Clock::now();

    const NativeSearchResult result =
        mcts_result(search, config, output_dir, initial_score, seconds_between(started, ended));
    write_stats_file(path_join(output_dir, "native_stats.json"), result);
    return result;
}

NativeRefineMctsResult run_refine_mcts_files(const std::string& msh_path,
                                             const std::string& bbox_params_path,
                                             const std::string& refine_output_dir,
                                             const std::string& mcts_output_dir,
                                             const NativeSearchConfig& refine_config,
                                             const NativeSearchConfig& mcts_config) {
    const auto started = Clock::now();
    const SearchInputs inputs = load_search_inputs(msh_path, bbox_params_path);
    // A single centroid list serves both phases, so it is built if either phase recenters.
    const std::vector<double> centroids =
        (refine_config.native_recenter || mcts_config.native_recenter)
            ? tetra_centroids(inputs.mesh)
            : std::vector<double>();
    // Both phases share one state built with a single volume method, so differing methods are
    // refused.
    if (refine_config.volume_method != mcts_config.volume_method) {
        throw std::runtime_error(
            "combined refine-mcts requires matching refine/MCTS volume_method");
    }
    // The shared state takes the refine settings, with the union cache on if either phase wants it
    // and the larger cache capacity; for example, capacities 100 and 400 give 400.
    NativeSearchConfig state_settings = refine_config;
    state_settings.stateful_union_cache =
        refine_config.stateful_union_cache || mcts_config.stateful_union_cache;
    state_settings.cache_capacity =
        std::max(refine_config.cache_capacity, mcts_config.cache_capacity);
    // The input score uses the refine penalty weights.
    const auto [state, initial_score] =
        start_state(inputs, state_settings, refine_config.cover_penalty, refine_config.pen_rate,
                    bbox_params_path);

    // Refine phase.
    const auto refine_started = Clock::now();
    const RefinePhaseOutcome refine =
        run_refine_phase(state.get(), inputs.mesh, centroids, refine_config,
                         "native combined refine segment failed");
    const BBoxParams refined = copy_state(state.get());
    write_bbox_dir(refine_output_dir, refined);
    const auto refine_ended = Clock::now();

    const NativeSearchResult refine_record =
        refine_result(refine, refine_config, refine_output_dir, initial_score,
                      refined.bounds.size() / 6, seconds_between(refine_started, refine_ended));
    write_stats_file(path_join(refine_output_dir, "native_stats.json"), refine_record);

    // Search phase, from the refined boxes.
    const auto mcts_started = Clock::now();
    // The search starts from the refined boxes and their score rather than from the input files.
    reset_state(state.get(), refined, refine.last);
    double mcts_initial = refine.last;
    // Writing !(a == b) makes a NaN weight on either side count as a difference, which forces
    // rescoring. A scoring failure names the refine output directory.
    if (!(mcts_config.cover_penalty == refine_config.cover_penalty) ||
        !(mcts_config.pen_rate == refine_config.pen_rate)) {
        mcts_initial =
            initial_state_score(state.get(), mcts_config.cover_penalty,
                                           mcts_config.pen_rate, refine_output_dir);
        reset_state(state.get(), refined, mcts_initial);
    }
    const MctsPhaseOutcome search = run_mcts_phase(state.get(), inputs.mesh, centroids,
                                                   mcts_config, refined, mcts_initial);
    write_bbox_dir(mcts_output_dir, search.best_params);
    const auto mcts_ended = Clock::now();
    const NativeSearchResult mcts_result_record =
        mcts_result(search, mcts_config, mcts_output_dir, mcts_initial,
                    seconds_between(mcts_started, mcts_ended));
    write_stats_file(path_join(mcts_output_dir, "native_stats.json"), mcts_result_record);

    const auto ended = Clock::now();
    NativeRefineMctsResult combined;
    combined.status = "success";
    combined.backend = "kubox-quarn-native";
    combined.refine = refine_record;
    combined.mcts = mcts_result_record;
    // Covers loading, both phases and all writes, so it exceeds the sum of the two phase times.
    combined.elapsed_sec = seconds_between(started, ended);
    // Written last, next to the search phase's own stats file.
    write_refine_mcts_stats_file(path_join(mcts_output_dir, "refine_mcts_native_stats.json"),
                                 combined);
    return combined;
}

}  // namespace kubox_native
