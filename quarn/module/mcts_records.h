// Tree records shared by the module's two tree searches: the in-module
// engine's search and the search that drives a Python environment.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kubox_quarn {

// One node of a search tree. `q` is the best (largest) return of any episode
// through the node, a maximum and not a mean; `reward` is the return of its
// first counted visit. Both start at the most negative finite double.
struct MctsQuarnNode {
    double q = std::numeric_limits<double>::lowest();
    double reward = std::numeric_limits<double>::lowest();
    std::size_t num_vis = 0;
    std::string state_key;
    std::vector<std::size_t> child_ids;
    std::vector<std::size_t> child_actions;
    std::vector<bool> action_mask;  // true = the action is excluded here
    std::vector<std::size_t> untried_actions;

    MctsQuarnNode() = default;

    // The untried actions are the ids whose mask entry is false, ascending.
    MctsQuarnNode(std::vector<bool> mask, std::string key)
        : state_key(std::move(key)), action_mask(std::move(mask)) {
        for (std::size_t i = 0; i < action_mask.size(); ++i) {
            if (!action_mask[i]) untried_actions.push_back(i);
        }
    }

    // Removes the first occurrence of `action` from the untried actions
    // (keeping the order of the rest) and records the child.
    void add_child(std::size_t action, std::size_t child_id) {
        auto it = std::find(untried_actions.begin(), untried_actions.end(), action);
        if (it != untried_actions.end()) untried_actions.erase(it);
        child_actions.push_back(action);
        child_ids.push_back(child_id);
    }
};

// Node statistics kept by state key between nodes that reach the same state.
struct MctsQuarnTranspositionEntry {
    double q = std::numeric_limits<double>::lowest();
    double reward = std::numeric_limits<double>::lowest();
    std::size_t num_vis = 0;
};

}  // namespace kubox_quarn
