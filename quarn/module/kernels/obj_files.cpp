/*
 * Reads OBJ text, rescales its vertices through the native normaliser and writes OBJ text back,
 * and loads or saves plain vertex-and-triangle meshes. Vertex lines are recognised only by a
 * leading "v " and faces by "f ". Other lines are copied verbatim when normalising and ignored
 * when loading. Both writers go through write_obj_output, which checks the target directory first
 * and then hands the stream writer to an atomic file replacement. Mode and center strings become
 * integer codes before any file is touched.
 */
#include "quarn/module/kernels/obj_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quarn/common/atomic_file.h"
#include "quarn/kubox_native_core.h"
#include "quarn/module/kernels/conversions.h"

namespace kubox_quarn {

namespace {

// Length of the statistics buffer handed to the native normaliser; both normalisation entry points
// return a vector of this size.
constexpr std::size_t kStatCount = 34;

// True only when prefix sits at position 0, because rfind starting at 0 cannot look further; so "v
// " matches neither "vn 0 0 1" nor " v 1 2 3".
bool starts_with(const std::string& line, const char* prefix) {
    return line.rfind(prefix, 0) == 0;
}

// The whole file is held in memory so the output may later overwrite the input. Binary mode keeps
// any carriage return at the end of each line, and in.bad() separates a real read error from the
// normal end of file that stops getline.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open OBJ input: " + path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    if (in.bad()) throw std::runtime_error("failed to read OBJ input: " + path);
    return lines;
}

// Replaces the file only by a complete one.  A path naming a directory, or
// a directory that cannot take the file, is reported as an open failure,
// any later failure as a write failure; the target stays untouched in both
// cases.
void write_obj_output(const std::string& path,
                      const std::function<void(std::ostream&)>& write) {
    // The directory part keeps its trailing slash: "meshes/a.obj" gives "meshes/" and "/a.obj"
    // gives "/", while a bare "a.obj" falls back to the current directory ".".
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat info {};
    // Write and search permission on the directory are needed to create a file in it; checking
    // them here reports such targets as an open failure before any writing starts.
    const bool names_directory = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (path.empty() || names_directory || ::access(dir.c_str(), W_OK | X_OK) != 0) {
        throw std::runtime_error("failed to open OBJ output: " + path);
    }
    if (!kubox_files::write_file_atomically(path, write)) {
        throw std::runtime_error("failed to write OBJ output: " + path);
    }
}

}  // namespace

// General notation, at most 9 significant digits, always with a decimal
// point: the process's C locale (which a Python caller may switch to one
// with a decimal comma) must not reach the files.
std::string format_obj_number(double value) {
    // std::to_chars ignores the locale, and 64 characters hold any double at 9 significant digits;
    // for example 0.1 becomes "0.1" and 1e-300 becomes "1e-300".
    char buffer[64];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 9);
    return std::string(buffer, written.ptr);
}

int normalization_mode_code(const std::string& mode) {
    if (mode == "bbox_diagonal") return 0;
    if (mode == "unit_bbox") return 1;
    if (mode == "unit_sphere") return 2;
    throw std::runtime_error("unsupported normalization mode");
}

int normalization_center_code(const std::string& center) {
    if (center == "bbox") return 0;
    if (center == "mean") return 1;
    throw std::runtime_error("unsupported normalization center");
}

std::pair<std::vector<std::vector<double>>, std::vector<double>> native_normalize_vertices_raw_py(
    const std::vector<std::vector<double>>& vertices, const std::string& mode,
    const std::string& center, double target) {
    // An empty list is rejected before mode and center are parsed, so it fails with the
    // empty-vertices message whatever the other arguments are.
    if (vertices.empty()) throw std::runtime_error("vertices must not be empty");
    const int mode_code = normalization_mode_code(mode);
    const int center_code = normalization_center_code(center);
    const std::vector<double> flat = flatten_double_rows(vertices, 3, "vertices");
    std::vector<double> out(flat.size());
    std::vector<double> stats(kStatCount);
    require_status(kubox_native_normalize_vertices(data_or_null(flat), vertices.size(), mode_code,
                                                   center_code, target, data_or_null(out),
                                                   stats.data()),
                   "native vertex normalization failed");
    // The normalised flat buffer is cut back into rows of three, one per input vertex, in input
    // order.
    return {unflatten_double_rows(out, 3), stats};
}

std::vector<double> normalize_obj_file_quarn(const std::string& input_path,
                                             const std::string& output_path,
                                             const std::string& mode, const std::string& center,
                                             double target) {
    // Both codes are resolved before the file is opened, so a bad mode or center fails without any
    // I/O.
    const int mode_code = normalization_mode_code(mode);
    const int center_code = normalization_center_code(center);
    const std::vector<std::string> lines = read_lines(input_path);

    std::vector<double> vertices;
    std::vector<std::vector<std::string>> extra_tokens;
    for (const std::string& line : lines) {
        if (!starts_with(line, "v ")) continue;
        std::istringstream tokens(line);
        std::string tag;
        double x = 0.0, y = 0.0, z = 0.0;
        // A line such as "v 1 2", or one with a non-numeric coordinate, fails extraction and is
        // rejected. Fields after z, such as per-vertex colours, are kept as raw text in
        // extra_tokens.
        if (!(tokens >> tag >> x >> y >> z) || tag != "v") {
            throw std::runtime_error("malformed vertex line in OBJ: " + line);
        }
        // Coordinates go into one flat x, y, z buffer because the native normaliser takes a
        // pointer and a vertex count.
        vertices.insert(vertices.end(), {x, y, z});
        std::vector<std::string> rest;
        std::string token;
        while (tokens >> token) rest.push_back(token);
        extra_tokens.push_back(std::move(rest));
    }
    if (vertices.empty()) throw std::runtime_error("no vertices found in OBJ: " + input_path);

    const std::size_t n = vertices.size() / 3;
    std::vector<double> normalized(vertices.size());
    std::vector<double> stats(kStatCount);
    require_status(kubox_native_normalize_vertices(vertices.data(), n, mode_code, center_code,
                                                   target, normalized.data(), stats.data()),
                   "native OBJ normalization failed");

    // The writer repeats the same "v " test as the reading pass, so next walks the vertex lines in
    // the same order. normalized[3*next..3*next+2] and extra_tokens[next] therefore belong to the
    // line being written; for example, the third vertex line uses entries 6 to 8.
    write_obj_output(output_path, [&](std::ostream& out) {
        std::size_t next = 0;
        for (const std::string& line : lines) {
            if (!starts_with(line, "v ")) {
                // Non-vertex lines, including comments, normals, texture coordinates and faces,
                // are written back as read, any carriage return included, with the newline
                // restored.
                out << line << '\n';
                continue;
            }
            out << "v " << format_obj_number(normalized[3 * next]) << ' '
                << format_obj_number(normalized[3 * next + 1]) << ' '
                << format_obj_number(normalized[3 * next + 2]);
            // The original trailing fields follow the new coordinates, separated by single spaces.
            for (const std::string& token : extra_tokens[next]) out << ' ' << token;
            out << '\n';
            ++next;
        }
    });
    return stats;
}

std::pair<std::vector<std::vector<double>>, std::vector<std::vector<std::size_t>>>
native_load_obj_mesh_py(const std::string& input_path) {
    // Unlike normalisation, loading streams the file once and keeps only vertices and faces; every
    // other line is dropped.
    std::ifstream in(input_path, std::ios::binary);
    if (!in) throw std::runtime_error("failed to open OBJ input: " + input_path);
    std::vector<std::vector<double>> vertices;
    std::vector<std::vector<std::size_t>> faces;
    std::string line;
    while (std::getline(in, line)) {
        if (starts_with(line, "v ")) {
            std::istringstream tokens(line);
            std::string tag;
            double x = 0.0, y = 0.0, z = 0.0;
            if (!(tokens >> tag >> x >> y >> z) || tag != "v") {
                throw std::runtime_error("malformed OBJ vertex line: " + line);
            }
            vertices.push_back({x, y, z});
        } else if (starts_with(line, "f ")) {
            // Only the text before the first slash of each corner is the position index, so
            // "7/3/2" and "7//2" both give 7.
            std::istringstream tokens(line.substr(2));
            std::vector<std::size_t> corners;
            std::string token;
            while (tokens >> token) {
                const std::string part = token.substr(0, token.find('/'));
                if (part.empty()) throw std::runtime_error("empty OBJ face vertex index");
                // std::stoll throws std::invalid_argument or std::out_of_range on text it cannot
                // read as an integer.
                const long long index = std::stoll(part);
                if (index == 0) throw std::runtime_error("OBJ face indices are 1-based; got 0");
                const long long count = static_cast<long long>(vertices.size());
                // Negative indices count back from the vertices read so far, not from the whole
                // file. With 5 vertices seen, -1 resolves to 4 and -5 to 0, while -6 or 6 is out
                // of range, so a face may only use vertices listed above it.
                const long long resolved = index > 0 ? index - 1 : count + index;
                if (resolved < 0 || resolved >= count) {
                    throw std::runtime_error("OBJ face vertex index out of range");
                }
                corners.push_back(static_cast<std::size_t>(resolved));
            }
            if (corners.size() < 3) {
                throw std::runtime_error("OBJ face has fewer than three vertices");
            }
            // Fan triangulation from the first corner: corners a b c d e give (a,b,c), (a,c,d) and
            // (a,d,e), so n corners yield n-2 triangles, with no convexity check.
            for (std::size_t k = 2; k < corners.size(); ++k) {
                faces.push_back({corners[0], corners[k - 1], corners[k]});
            }
        }
    }
    if (in.bad()) throw std::runtime_error("failed to read OBJ input: " + input_path);
    // A face line with no vertices before it already fails on its index range, so this fires for
    // files holding neither.
    if (vertices.empty()) throw std::runtime_error("no vertices found in OBJ: " + input_path);
    return {std::move(vertices), std::move(faces)};
}

std::size_t native_save_obj_mesh_py(const std::string& output_path,
                                    const std::vector<std::vector<double>>& vertices,
                                    const std::vector<std::vector<std::size_t>>& faces) {
    check_row_width(vertices, 3, "vertices");
    check_row_width(faces, 3, "faces");
    write_obj_output(output_path, [&](std::ostream& out) {
        for (const auto& v : vertices) {
            out << "v " << format_obj_number(v[0]) << ' ' << format_obj_number(v[1]) << ' '
                << format_obj_number(v[2]) << '\n';
        }
        for (const auto& f : faces) {
            // Stored indices are zero-based and are written plus one; they are not compared with
            // the vertex count.
            out << "f " << f[0] + 1 << ' ' << f[1] + 1 << ' ' << f[2] + 1 << '\n';
        }
    });
    // The return value is the number of vertices written, not faces.
    return vertices.size();
}

}  // namespace kubox_quarn
