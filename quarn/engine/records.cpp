// Result records and their one-line JSON summaries.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "quarn/kubox_native_engine.h"
#include "quarn/engine/internal.h"

namespace kubox_native {

// "%.17g" prints up to 17 significant digits, enough for any double to read back as the same
// value; for example, 0.1 prints as 0.10000000000000001. The 64-byte buffer is larger than any
// such output.
std::string format_number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Throws with a message of the form "<what> is not finite: <name>", so the caller picks both the
// label and the file or item it names; finite values return without effect.
void require_finite(double value, const char* what, const std::string& name) {
    if (!std::isfinite(value)) {
        throw std::runtime_error(std::string(what) + " is not finite: " + name);
    }
}

namespace {

// Builds one compact JSON object member by member.
struct LineWriter {
    // The object opens with its brace here; only finish adds the closing one, so members can be
    // appended in any number before that.
    std::string text = "{";
    // Stays true until the first member is written, so that key() puts no comma before it.
    bool first = true;

    // Writes the separator and the quoted name followed by a colon. The name is copied without
    // escaping, so it must already be a valid JSON key (all callers pass literals).
    void key(const char* name) {
        if (!first) text += ",";
        first = false;
        text += "\"";
        text += name;
        text += "\":";
    }
    // The value goes through json_escape before being quoted; the name does not.
    void string(const char* name, const std::string& value) {
        key(name);
        text += '"';
        text += json_escape(value);
        text += '"';
    }
    void count(const char* name, std::size_t value) {
        key(name);
        text += std::to_string(value);
    }
    void boolean(const char* name, bool value) {
        key(name);
        text += value ? "true" : "false";
    }
    void number(const char* name, double value) {
        key(name);
        text += format_number(value);
    }
    // Inserts the value exactly as given, which lets an already finished object such as a nested
    // record become a member.
    void raw(const char* name, const std::string& value) {
        key(name);
        text += value;
    }
    // Returns a closed copy and leaves text unchanged, so appending more members afterwards and
    // finishing again stays valid.
    std::string finish() { return text + "}"; }
};

}  // namespace

// The command selects the counter block: "refine" gets step and recenter counts, "merge" gets the
// partition and candidate counters with steps written as merge_steps, and any other command gets
// the search counters. The fields before and after the block appear for every command.
// exported_boxes, elapsed_sec and transposition_stores are not written.
std::string result_json(const NativeSearchResult& result) {
    LineWriter line;
    line.string("status", result.status);
    line.string("backend", result.backend);
    line.string("core", "kubox_native_engine");
    line.string("command", result.command);
    line.boolean("axis_only", result.axis_only);
    if (result.command == "refine") {
        line.count("steps", result.steps);
        line.count("recenter_applies", result.recenter_applies);
        line.count("recenter_invalid", result.recenter_invalid);
    } else if (result.command == "merge") {
        line.count("merge_steps", result.steps);
        line.count("initial_partition_count", result.initial_partition_count);
        line.count("active_partition_count", result.active_partition_count);
        line.count("adjacency_pair_count", result.adjacency_pair_count);
        line.count("candidate_inserts", result.candidate_inserts);
        line.count("candidate_erases", result.candidate_erases);
        line.count("candidate_queries", result.candidate_queries);
    } else {
        line.count("iterations_run", result.iterations_run);
        line.count("node_count", result.node_count);
        line.number("best_reward", result.best_reward);
        line.count("action_prior_logits", result.action_prior_logits);
        line.count("action_value_logits", result.action_value_logits);
        line.count("action_prior_top_k", result.action_prior_top_k);
        line.count("transposition_table_size", result.transposition_table_size);
        line.count("transposition_hits", result.transposition_hits);
        line.count("recenter_applies", result.recenter_applies);
        line.count("recenter_invalid", result.recenter_invalid);
    }
    // format_number prints NaN or infinity as text that JSON cannot hold, so these scores must be
    // finite for the line to parse.
    line.number("initial_bbox_score", result.initial_bbox_score);
    line.number("last_bbox_score", result.last_bbox_score);
    line.string("output_dir", result.output_dir);
    line.string("output_path", result.output_path);
    return line.finish();
}

// The two phase records are built by the overload above and embedded as nested objects through
// raw. The command and both single_* flags are constants rather than fields of the result.
std::string result_json(const NativeRefineMctsResult& result) {
    LineWriter line;
    line.string("status", result.status);
    line.string("backend", result.backend);
    line.string("core", "kubox_native_engine");
    line.string("command", "refine-mcts");
    line.number("elapsed_sec", result.elapsed_sec);
    line.boolean("single_mesh_load", true);
    line.boolean("single_state_bridge", true);
    line.raw("refine", result_json(result.refine));
    line.raw("mcts", result_json(result.mcts));
    return line.finish();
}

}  // namespace kubox_native
