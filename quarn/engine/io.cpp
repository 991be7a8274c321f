// Engine readers (box parameter file, Gmsh mesh, surface sidecar,
// partitions file) and writers (box directory, statistics files).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/common/atomic_file.h"
#include "quarn/kubox_native_core.h"
#include "quarn/engine/internal.h"
#include "quarn/common/json_read.h"
#include "quarn/common/paths.h"

namespace kubox_native {

// ---- Readers ------------------------------------------------------------------

namespace {

// Adds the box whose "bounds" member is `bounds` and whose other members
// are those of `box`.
void add_box(const JsonValue& box, const JsonValue& bounds, BBoxParams& params) {
    // A box whose "rotation" member is missing, or does not hold exactly nine numbers, keeps this
    // 3x3 identity matrix as its rotation.
    static const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<double> box_bounds = json_number_array(bounds);
    // Any box with the wrong number of bounds aborts the whole load, not just that box.
    if (box_bounds.size() != 6) throw std::runtime_error("bbox bounds must contain 6 numbers");
    std::vector<double> rotation(identity, identity + 9);
    if (const JsonValue* rotation_member = json_member(box, "rotation")) {
        const std::vector<double> values = json_number_array(*rotation_member);
        if (values.size() == 9) rotation = values;
    }
    // bounds and rotations grow together, so box i always occupies bounds[6i..6i+5] and
    // rotations[9i..9i+8]; the writers index both lists this way.
    params.bounds.insert(params.bounds.end(), box_bounds.begin(), box_bounds.end());
    params.rotations.insert(params.rotations.end(), rotation.begin(), rotation.end());
}

// Every object with a "bounds" member is a box, wherever it lies in the
// document; boxes are taken in document order.
void collect_boxes(const JsonValue& value, BBoxParams& params) {
    // Arrays and objects are walked alike; for an object, keys[i] names items[i].
    for (std::size_t i = 0; i < value.items.size(); ++i) {
        // The "bounds" value itself is not searched further, but the object's other members still
        // are, so a box nested inside another box's members is also collected.
        if (value.kind == JsonValue::Kind::object && value.keys[i] == "bounds") {
            add_box(value, value.items[i], params);
        } else {
            collect_boxes(value.items[i], params);
        }
    }
}

}  // namespace

BBoxParams load_bbox_params_file(const std::string& path) {
    // A document that does not parse adds no boxes and falls through to the throw below, the same
    // as a document without boxes.
    const std::optional<JsonValue> document = parse_json(read_text(path));
    BBoxParams params;
    if (document) collect_boxes(*document, params);
    // Callers therefore always get at least one box.
    if (params.bounds.empty()) throw std::runtime_error("no bbox params found in: " + path);
    return params;
}

GmshMesh load_gmsh_mesh(const std::string& path) {
    std::size_t n_vertices = 0;
    std::size_t n_faces = 0;
    std::size_t n_voxels = 0;
    // First pass: only the counts are read, so the buffers below can be sized before the real
    // load.
    if (kubox_native_load_gmsh_counts(path.c_str(), &n_vertices, &n_faces, &n_voxels) == 0) {
        throw std::runtime_error("failed to read Gmsh counts: " + path);
    }
    GmshMesh mesh;
    // Every list gets at least one element so that the reader never sees a
    // null array (it refuses those), even for a mesh without triangles or
    // without tetrahedra; the capacities stay the counted sizes.
    mesh.vertices.assign(std::max<std::size_t>(3 * n_vertices, 1), 0.0);
    // The padding element matters only when a count is zero, e.g. no triangles gives a one-element
    // faces list.
    mesh.faces.assign(std::max<std::size_t>(3 * n_faces, 1), 0);
    // Four vertex indices per tetrahedron.
    mesh.voxels.assign(std::max<std::size_t>(4 * n_voxels, 1), 0);
    std::size_t loaded_vertices = 0;
    std::size_t loaded_faces = 0;
    std::size_t loaded_voxels = 0;
    // The capacities passed are the counted sizes, not the padded sizes, so with zero faces the
    // reader is told 0 even though the buffer holds one element.
    if (kubox_native_load_gmsh(path.c_str(), mesh.vertices.data(), mesh.faces.data(),
                               mesh.voxels.data(), 3 * n_vertices, 3 * n_faces, 4 * n_voxels,
                               &loaded_vertices, &loaded_faces, &loaded_voxels) == 0) {
        throw std::runtime_error("failed to load Gmsh file: " + path);
    }
    // Shrinking to the loaded counts drops any padding element: a mesh with no tetrahedra ends
    // with empty voxels, which require_tetrahedra then rejects.
    mesh.vertices.resize(3 * loaded_vertices);
    mesh.faces.resize(3 * loaded_faces);
    mesh.voxels.resize(4 * loaded_voxels);
    return mesh;
}

void require_tetrahedra(const GmshMesh& mesh, const std::string& path) {
    // Fewer than four indices cannot hold even one complete tetrahedron.
    if (mesh.voxels.size() < 4) throw std::runtime_error("mesh has no tetrahedra: " + path);
}

GmshMesh load_obj_surface_as_gmsh(const std::string& path, const GmshMesh& tetra_mesh) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open OBJ surface: " + path);
    GmshMesh surface;
    std::string line;
    std::vector<std::size_t> corners;
    while (std::getline(in, line)) {
        // Only lines beginning exactly with "v " are vertices; "vn", "vt", comments, group and
        // object lines are skipped.
        if (line.rfind("v ", 0) == 0) {
            std::istringstream fields(line);
            std::string tag;
            double x = 0.0, y = 0.0, z = 0.0;
            // Fields after the third coordinate are ignored.
            if (!(fields >> tag >> x >> y >> z) || tag != "v") {
                throw std::runtime_error("malformed OBJ vertex line in: " + path);
            }
            surface.vertices.push_back(x);
            surface.vertices.push_back(y);
            surface.vertices.push_back(z);
        } else if (line.rfind("f ", 0) == 0) {
            // The "f " prefix is stripped so that only the corner tokens remain.
            std::istringstream fields(line.substr(2));
            std::string token;
            corners.clear();
            // Counted at this face line, so negative indices are relative to the vertices read so
            // far, and a positive index naming a later vertex is rejected as out of range.
            const long vertex_count = static_cast<long>(surface.vertices.size() / 3);
            while (fields >> token) {
                // For "v/vt/vn" tokens, only the text before the first slash is the vertex index.
                const std::string index_text = token.substr(0, token.find('/'));
                if (index_text.empty()) throw std::runtime_error("empty OBJ face vertex index");
                char* end = nullptr;
                errno = 0;
                const long index = std::strtol(index_text.c_str(), &end, 10);
                // The whole text must be consumed, so "3x" or a lone "-" is refused.
                if (end != index_text.c_str() + index_text.size()) {
                    throw std::runtime_error("invalid OBJ face vertex index: " + token);
                }
                if (index == 0) throw std::runtime_error("OBJ face index cannot be 0");
                // With 10 vertices read, index 3 maps to 2, index -1 maps to 9, and -11 maps to
                // -1, which the next check rejects.
                const long zero_based = index > 0 ? index - 1 : vertex_count + index;
                // errno was cleared before strtol, so ERANGE here can only come from this
                // conversion.
                if (errno == ERANGE || zero_based < 0 || zero_based >= vertex_count) {
                    throw std::runtime_error("OBJ face index out of range in: " + path);
                }
                corners.push_back(static_cast<std::size_t>(zero_based));
            }
            // Fan triangulation: corners c0..c4 give (c0,c1,c2), (c0,c2,c3) and (c0,c3,c4); a face
            // with fewer than three corners adds no triangle.
            for (std::size_t t = 2; t < corners.size(); ++t) {
                surface.faces.push_back(corners[0]);
                surface.faces.push_back(corners[t - 1]);
                surface.faces.push_back(corners[t]);
            }
        }
    }
    // End of file ends the loop normally; only a stream error is reported.
    if (in.bad()) throw std::runtime_error("failed to read OBJ surface: " + path);
    // A file with vertices but no faces, or faces but no vertices, is refused.
    if (surface.vertices.empty() || surface.faces.empty()) {
        throw std::runtime_error("OBJ surface has no usable triangles: " + path);
    }
    // The tetrahedra are taken unchanged from tetra_mesh, so the returned mesh pairs the OBJ
    // surface with the volume's tetrahedra.
    surface.voxels = tetra_mesh.voxels;
    return surface;
}

GmshMesh scoring_surface_mesh(const std::string& msh_path, const GmshMesh& tetra_mesh) {
    // The sidecar name appends to the full mesh path, e.g. "part.msh" gives "part.msh__sf.obj".
    const std::string sidecar = msh_path + "__sf.obj";
    if (file_exists(sidecar)) return load_obj_surface_as_gmsh(sidecar, tetra_mesh);
    // Without the mesher's surface, score against the boundary of the
    // tetrahedra, each triangle turned to face away from its tetrahedron:
    // the boundary derived while reading the mesh has no consistent
    // orientation, and the volume bridge refuses such a surface.
    GmshMesh surface = tetra_mesh;
    // With no tetrahedra, the faces read from the mesh file are kept as they are.
    if (!tetra_mesh.voxels.empty()) {
        try {
            surface.faces =
                kubox_native_core::oriented_boundary_faces(tetra_mesh.vertices, tetra_mesh.voxels);
        } catch (const std::exception&) {
            throw std::runtime_error("mesh tetrahedron refers to a missing vertex: " + msh_path);
        }
    }
    return surface;
}

namespace {

// A tetrahedron index: a non-negative whole number, written as a number
// or as a string of decimal digits.  Anything else is not an index.
std::optional<std::size_t> tetrahedron_index(const JsonValue& value) {
    // text must be a non-empty run of decimal digits, so signs, fractions and exponents fail here
    // and go to the check below.
    const bool digits = !value.text.empty() &&
                        value.text.find_first_not_of("0123456789") == std::string::npos;
    if ((value.kind == JsonValue::Kind::number || value.kind == JsonValue::Kind::string) &&
        digits) {
        errno = 0;
        // All characters are digits, so no end pointer is needed; only an overflow past the
        // unsigned range is refused.
        const unsigned long long index = std::strtoull(value.text.c_str(), nullptr, 10);
        if (errno == ERANGE) return std::nullopt;
        return static_cast<std::size_t>(index);
    }
    // Covers numbers written with a fraction or exponent, e.g. 3.0 or 1e2 give 3 and 100, while
    // 2.5, negatives and strings such as "3.0" are refused.
    if (value.kind == JsonValue::Kind::number && value.number >= 0.0 &&
        value.number < 18446744073709551616.0 && std::floor(value.number) == value.number) {
        return static_cast<std::size_t>(value.number);
    }
    return std::nullopt;
}

}  // namespace

PartitionList load_partitions_file(const std::string& path) {
    const std::optional<JsonValue> document = parse_json(read_text(path));
    const JsonValue* lists = nullptr;
    if (document) {
        // A "partitions" member is preferred; otherwise the first array that first_json_array
        // finds is used.
        const JsonValue* member = json_member(*document, "partitions");
        lists = member != nullptr ? member : first_json_array(*document);
    }
    // A "partitions" member that is not an array throws here; there is no fallback to another
    // array.
    if (lists == nullptr || lists->kind != JsonValue::Kind::array) {
        throw std::runtime_error("no partitions array found in: " + path);
    }
    PartitionList result;
    for (const JsonValue& list : lists->items) {
        // Non-array entries are skipped, and so are items that are not indices, without any error.
        if (list.kind != JsonValue::Kind::array) continue;
        std::vector<std::size_t> current;
        for (const JsonValue& item : list.items) {
            if (const std::optional<std::size_t> index = tetrahedron_index(item)) {
                current.push_back(*index);
            }
        }
        // Lists left empty are dropped, so a partition's position in the result can differ from
        // its position in the file.
        if (current.empty()) continue;
        // Each partition is sorted and de-duplicated, e.g. [5, "2", 2, true] becomes [2, 5].
        // Indices are not checked against any mesh here.
        std::sort(current.begin(), current.end());
        current.erase(std::unique(current.begin(), current.end()), current.end());
        result.push_back(std::move(current));
    }
    // Callers always get at least one non-empty partition.
    if (result.empty()) throw std::runtime_error("no valid partitions found in: " + path);
    return result;
}

// ---- Writers ------------------------------------------------------------------

namespace {

// Twelve triangles, two per box side, over corners numbered as in oriented_box_vertices (bit 4
// sets axis 0, bit 2 axis 1, bit 1 axis 2); e.g. {0,2,3} and {0,3,1} cover the four corners with
// bit 4 clear, the low side of axis 0.
const int kBoxFaces[12][3] = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                              {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};

void write_number_array(std::ostream& out, const double* values, std::size_t count) {
    out << "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out << ",";
        out << format_number(values[i]);
    }
    out << "]";
}

// corners points at 8 corners of 3 coordinates each; indices are written 1-based, as OBJ requires,
// and refer only to this box's own eight vertices.
void write_box_obj(std::ostream& out, std::size_t index, const double* corners) {
    out << "o bbox_" << index << "\n";
    for (int c = 0; c < 8; ++c) {
        out << "v " << format_number(corners[3 * c]) << " " << format_number(corners[3 * c + 1])
            << " " << format_number(corners[3 * c + 2]) << "\n";
    }
    for (const auto& face : kBoxFaces) {
        out << "f " << face[0] + 1 << " " << face[1] + 1 << " " << face[2] + 1 << "\n";
    }
}

void write_bbox_params_json(std::ostream& out, const BBoxParams& params) {
    // A trailing group of fewer than six bounds is not written; rotations are read at 9*i, which
    // write_bbox_dir checks covers every box first.
    const std::size_t n = params.bounds.size() / 6;
    out << "{\n";
    out << "  \"schema_version\": 1,\n";
    out << "  \"source\": \"kubox_native_engine\",\n";
    out << "  \"boxes\": [\n";
    for (std::size_t i = 0; i < n; ++i) {
        out << "    {\"index\": " << i << ", \"bounds\": ";
        write_number_array(out, params.bounds.data() + 6 * i, 6);
        out << ", \"rotation\": ";
        write_number_array(out, params.rotations.data() + 9 * i, 9);
        out << "}";
        if (i + 1 < n) out << ",";
        out << "\n";
    }
    out << "  ]\n";
    out << "}\n";
}

// Members of a pretty-printed statistics object, one per line.
struct StatsWriter {
    // Pre-rendered "key": value members in call order; duplicate keys are not merged.
    std::vector<std::string> lines;

    // Only the value is escaped, so keys must be literals that need no escaping.
    void string(const char* key, const std::string& value) {
        lines.push_back(std::string("\"") + key + "\": \"" + json_escape(value) + "\"");
    }
    void count(const char* key, std::size_t value) {
        lines.push_back(std::string("\"") + key + "\": " + std::to_string(value));
    }
    void boolean(const char* key, bool value) {
        lines.push_back(std::string("\"") + key + "\": " + (value ? "true" : "false"));
    }
    void number(const char* key, double value) {
        // A non-finite value throws here, before the member is added and before any file is
        // opened.
        require_finite(value, "statistics value", key);
        lines.push_back(std::string("\"") + key + "\": " + format_number(value));
    }
    // Every member but the last gets a comma; with no members the output is "{\n}\n".
    void write(std::ostream& out) const {
        out << "{\n";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out << "  " << lines[i] << (i + 1 < lines.size() ? ",\n" : "\n");
        }
        out << "}\n";
    }
};

void write_or_throw(const std::string& path, const std::string& message,
                    const std::function<void(std::ostream&)>& write) {
    // A false return from the atomic writer becomes an exception naming the file.
    if (!kubox_files::write_file_atomically(path, write)) {
        throw std::runtime_error(message + ": " + path);
    }
}

}  // namespace

// Bounds are min and max in the box's own frame; each corner is min plus the chosen extents,
// mapped to world space with rotation[3k+j] as the weight of local axis k on world axis j. With
// the identity rotation and bounds [0,0,0,1,2,3], corner 5 (bits 4 and 1) is (1,0,3).
std::vector<double> oriented_box_vertices(const double* bounds, const double* rotation) {
    std::vector<double> corners(24, 0.0);
    const double extents[3] = {bounds[3] - bounds[0], bounds[4] - bounds[1],
                               bounds[5] - bounds[2]};
    for (int c = 0; c < 8; ++c) {
        const double s0 = (c & 4) ? 1.0 : 0.0;
        const double s1 = (c & 2) ? 1.0 : 0.0;
        const double s2 = (c & 1) ? 1.0 : 0.0;
        for (int j = 0; j < 3; ++j) {
            const double r0 = rotation[j];
            const double r1 = rotation[3 + j];
            const double r2 = rotation[6 + j];
            // The additions are grouped explicitly, so the floating-point order of operations is
            // fixed.
            const double base = (bounds[0] * r0 + bounds[1] * r1) + bounds[2] * r2;
            corners[3 * c + j] =
                ((base + (r0 * s0) * extents[0]) + (r1 * s1) * extents[1]) + (r2 * s2) * extents[2];
        }
    }
    return corners;
}

void write_bbox_dir(const std::string& directory, const BBoxParams& params) {
    const std::size_t n = params.bounds.size() / 6;
    // Every box needs its nine rotation values; extra rotations are ignored.
    if (params.rotations.size() < 9 * n) {
        throw std::runtime_error("bbox params hold fewer rotations than boxes");
    }
    // Nothing is written unless every value can be written as a JSON number.
    for (std::size_t i = 0; i < 6 * n; ++i) {
        // i / 6 turns the flat index into the box number for the error message.
        require_finite(params.bounds[i], "bbox bound", "box " + std::to_string(i / 6));
    }
    for (std::size_t i = 0; i < 9 * n; ++i) {
        require_finite(params.rotations[i], "bbox rotation", "box " + std::to_string(i / 9));
    }
    // The directory is created only after all inputs pass their checks.
    ensure_directories(directory);
    std::vector<double> corners;
    corners.reserve(24 * n);
    // All corners are computed before any file is written.
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<double> box =
            oriented_box_vertices(params.bounds.data() + 6 * i, params.rotations.data() + 9 * i);
        corners.insert(corners.end(), box.begin(), box.end());
    }
    // Finite bounds and rotations can still produce overflowing corners, so the corners are
    // checked separately.
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < 24; ++k) {
            require_finite(corners[24 * i + k], "bbox corner", "box " + std::to_string(i));
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Files are bbox0.obj, bbox1.obj and so on; each is replaced atomically on its own, so a
        // failure part-way leaves earlier box files written and bbox_params.json, written last,
        // unchanged.
        const std::string path = path_join(directory, "bbox" + std::to_string(i) + ".obj");
        write_or_throw(path, "failed to write bbox OBJ",
                       [&](std::ostream& out) { write_box_obj(out, i, corners.data() + 24 * i); });
    }
    write_or_throw(path_join(directory, "bbox_params.json"), "failed to write bbox_params.json",
                   [&](std::ostream& out) { write_bbox_params_json(out, params); });
}

void write_stats_file(const std::string& path, const NativeSearchResult& result) {
    StatsWriter stats;
    // Members appear in the file in this call order; any non-finite number throws before the file
    // is written.
    stats.string("backend", "kubox-quarn-native");
    stats.string("core", "kubox_native_engine");
    stats.string("command", result.command);
    stats.string("output_dir", result.output_dir);
    stats.string("output_path", result.output_path);
    stats.boolean("axis_only", result.axis_only);
    stats.number("elapsed_sec", result.elapsed_sec);
    stats.number("initial_bbox_score", result.initial_bbox_score);
    stats.number("last_bbox_score", result.last_bbox_score);
    stats.number("best_reward", result.best_reward);
    stats.count("steps", result.steps);
    stats.count("iterations_run", result.iterations_run);
    stats.count("node_count", result.node_count);
    stats.count("exported_boxes", result.exported_boxes);
    stats.count("action_prior_logits", result.action_prior_logits);
    stats.count("action_value_logits", result.action_value_logits);
    stats.count("action_prior_top_k", result.action_prior_top_k);
    stats.count("transposition_table_size", result.transposition_table_size);
    stats.count("transposition_hits", result.transposition_hits);
    stats.count("transposition_stores", result.transposition_stores);
    stats.count("recenter_applies", result.recenter_applies);
    stats.count("recenter_invalid", result.recenter_invalid);
    write_or_throw(path, "failed to write native stats JSON",
                   [&](std::ostream& out) { stats.write(out); });
}

void write_refine_mcts_stats_file(const std::string& path, const NativeRefineMctsResult& result) {
    StatsWriter stats;
    stats.string("backend", "kubox-quarn-native");
    stats.string("core", "kubox_native_engine");
    // The command name and the two flags are fixed, not taken from result.
    stats.string("command", "refine-mcts");
    stats.boolean("single_mesh_load", true);
    stats.boolean("single_state_bridge", true);
    stats.number("elapsed_sec", result.elapsed_sec);
    stats.string("refine_output_path", result.refine.output_path);
    stats.string("mcts_output_path", result.mcts.output_path);
    stats.count("refine_steps", result.refine.steps);
    stats.count("mcts_iterations_run", result.mcts.iterations_run);
    stats.count("mcts_node_count", result.mcts.node_count);
    stats.number("mcts_best_reward", result.mcts.best_reward);
    stats.number("initial_bbox_score", result.refine.initial_bbox_score);
    stats.number("refine_last_bbox_score", result.refine.last_bbox_score);
    stats.number("mcts_last_bbox_score", result.mcts.last_bbox_score);
    stats.count("exported_boxes", result.mcts.exported_boxes);
    write_or_throw(path, "failed to write native refine-mcts stats JSON",
                   [&](std::ostream& out) { stats.write(out); });
}

}  // namespace kubox_native
