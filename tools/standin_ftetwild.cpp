// Stand-in for the tetrahedral mesher.  Accepts the mesher's command line,
// meshes the input surface with TetGen (started as a child with an argument
// vector) and writes the tetrahedra as a Gmsh 2.2 ASCII file plus the closed,
// outward surface of the tetrahedral mesh as OUT + "__sf.obj".
#include "tools/standin_common.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

namespace {

// Only printed for --help. Every option listed here is parsed in main, but only --input, --output,
// --log, -l and --coarsen change the result; the rest are checked or skipped.
const char* const kHelp =
    "standin-ftetwild: tetrahedral meshing of a closed surface (TetGen based stand-in)\n"
    "Options:\n"
    "  --input PATH           input surface (OBJ)\n"
    "  --output PATH          output mesh (Gmsh 2.2 ASCII); the surface goes to PATH__sf.obj\n"
    "  -q                     quiet\n"
    "  -l REAL                target edge length relative to the bounding-box diagonal\n"
    "  -e REAL                envelope size relative to the diagonal (accepted)\n"
    "  --log PATH             log file\n"
    "  --level INT            log level (accepted)\n"
    "  --no-binary            write ASCII output (always the case)\n"
    "  --use-floodfill        (accepted)\n"
    "  --use-general-wn       (accepted)\n"
    "  --use-input-for-wn     (accepted)\n"
    "  --manifold-surface     (accepted; the surface is always closed)\n"
    "  --skip-simplify        (accepted)\n"
    "  --max-threads INT      worker threads (accepted)\n"
    "  --coarsen              relax the target edge length\n";

// Filled by main. edge_length is a fraction of the input's bounding-box diagonal and must stay
// positive, because mesh_surface turns it into an absolute length and a volume bound for TetGen.
struct Options {
  std::string input, output, log;
  double edge_length = 0.05;
  bool coarsen = false;
};

// Accepts only a whole string that is a finite number. For example, "0.1x", "" and "inf" all
// return false, though out may still have been written.
bool parse_real(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(out);
}

// Reads the rows of a TetGen .node or .ele file (header line first).
std::vector<std::vector<double>> read_table(const std::string& path, std::size_t columns) {
  // The first number on the header line is the row count. Each row starts with an index that is
  // read and dropped, then `columns` values are kept, and the rest of the line (attributes or
  // markers) is discarded. A header with no count gives an empty table. Element indices are stored
  // as doubles and checked later by the caller.
  std::ifstream in(path);
  if (!in) throw std::runtime_error("TetGen wrote no " + path);
  std::size_t rows = 0;
  std::string header;
  std::getline(in, header);
  std::istringstream(header) >> rows;
  std::vector<std::vector<double>> table(rows, std::vector<double>(columns));
  for (std::size_t r = 0; r < rows; ++r) {
    double index = 0.0;
    if (!(in >> index)) throw std::runtime_error("truncated TetGen file: " + path);
    for (std::size_t c = 0; c < columns; ++c) {
      if (!(in >> table[r][c])) throw std::runtime_error("truncated TetGen file: " + path);
    }
    std::string rest;
    std::getline(in, rest);
  }
  return table;
}

// Deletes the scratch directory when mesh_surface leaves by any path: return 1, a throw, or
// success. The error_code overload keeps the destructor from throwing.
struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The target edge is the -l fraction times the bounding-box diagonal, doubled under --coarsen. The
// volume bound is that of a regular tetrahedron with that edge, L³/(6√2). For example, a diagonal
// of 10 and -l 0.05 give L = 0.5, and a bound of about 0.01473.
int mesh_surface(const Options& options) {
  const standin::TriMesh surface = standin::read_obj(options.input);
  if (surface.triangles.empty()) throw std::runtime_error("input has no faces: " + options.input);
  standin::Vec3 lo, hi;
  standin::bounds(surface.vertices, lo, hi);
  const standin::Vec3 extent = standin::sub(hi, lo);
  const double diagonal = std::sqrt(standin::dot(extent, extent));
  if (!(diagonal > 0.0)) throw std::runtime_error("input has an empty bounding box: " + options.input);
  double target = options.edge_length * diagonal;
  if (options.coarsen) target *= 2.0;
  const double max_volume = target * target * target / (6.0 * std::sqrt(2.0));

  // TetGen reads OFF and writes its results beside the input.
  std::filesystem::path out_dir = std::filesystem::path(options.output).parent_path();
  // An output path with no directory puts the scratch directory in the working directory.
  if (out_dir.empty()) out_dir = ".";
  std::string pattern = (out_dir / ".standin-tetgen-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the real directory name used
  // below.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory in " + out_dir.string());
  RemoveTree scratch{pattern};
  const std::string off_path = pattern + "/surface.off";
  std::string off = "OFF\n" + std::to_string(surface.vertices.size()) + " " +
                    std::to_string(surface.triangles.size()) + " 0\n";
  for (const auto& v : surface.vertices) off += standin::fmt(v.x) + " " + standin::fmt(v.y) + " " + standin::fmt(v.z) + "\n";
  for (const auto& t : surface.triangles) {
    // read_obj has already made the indices zero-based, which matches OFF.
    off += "3 " + std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + "\n";
  }
  standin::write_text_file(off_path, off);

  char switches[96];
  // In TetGen's switches, z makes the output numbering start at zero, which the range check below
  // relies on; Q makes it quiet; a caps tetrahedron volume. --coarsen drops the q1.5 quality
  // bound.
  std::snprintf(switches, sizeof switches, options.coarsen ? "-pzQa%.10f" : "-pq1.5zQa%.10f", max_volume);
  // The mesh is read from TetGen's default result names, surface.1.node and surface.1.ele, beside
  // surface.off.
  const int status = standin::run_child({"tetgen", switches, off_path});
  if (status != 0) {
    std::cerr << "standin-ftetwild: tetgen " << switches << " failed with status " << status << "\n";
    return 1;
  }
  const auto nodes = read_table(pattern + "/surface.1.node", 3);
  const auto elements = read_table(pattern + "/surface.1.ele", 4);
  if (elements.empty()) throw std::runtime_error("TetGen produced no tetrahedra");

  std::vector<standin::Vec3> points;
  points.reserve(nodes.size());
  for (const auto& row : nodes) points.push_back({row[0], row[1], row[2]});
  std::vector<std::array<int, 4>> tets;
  tets.reserve(elements.size());
  for (const auto& row : elements) {
    std::array<int, 4> t{};
    for (int k = 0; k < 4; ++k) {
      const double id = row[k];
      // Indices come back as doubles, so the range is checked before the cast.
      if (id < 0 || id >= static_cast<double>(points.size())) throw std::runtime_error("TetGen node index out of range");
      t[k] = static_cast<int>(id);
    }
    // Positive orientation: (b - a) x (c - a) . (d - a) > 0.
    const standin::Vec3 ab = standin::sub(points[t[1]], points[t[0]]);
    const standin::Vec3 ac = standin::sub(points[t[2]], points[t[0]]);
    const standin::Vec3 ad = standin::sub(points[t[3]], points[t[0]]);
    // Swapping two corners flips the sign of the triple product. Degenerate tetrahedra with a
    // product of exactly zero are kept as they are.
    if (standin::dot(standin::cross(ab, ac), ad) < 0.0) std::swap(t[2], t[3]);
    tets.push_back(t);
  }

  // Boundary faces are the tetrahedron faces used once; each is turned so
  // that its tetrahedron's fourth corner lies behind it (outward).
  std::map<std::array<int, 3>, std::pair<int, std::array<int, 3>>> faces;
  for (const auto& t : tets) {
    // Each row lists one face of a positively oriented tetrahedron, then the corner opposite it.
    // The order of the first three makes the face point away from that corner.
    const int local[4][4] = {{1, 2, 3, 0}, {0, 3, 2, 1}, {0, 1, 3, 2}, {0, 2, 1, 3}};
    for (const auto& f : local) {
      std::array<int, 3> tri{t[f[0]], t[f[1]], t[f[2]]};
      std::array<int, 3> key = tri;
      // The sorted key makes the two tetrahedra sharing a face land on the same entry. Only the
      // orientation from the first insertion is kept.
      std::sort(key.begin(), key.end());
      auto [it, inserted] = faces.try_emplace(key, 0, tri);
      (void)inserted;
      ++it->second.first;
    }
  }
  standin::TriMesh boundary;
  std::map<int, int> compact;
  for (const auto& [key, use] : faces) {
    (void)key;
    // Interior faces are counted twice. Only faces used once form the surface.
    if (use.first != 1) continue;
    std::array<int, 3> tri{};
    for (int k = 0; k < 3; ++k) {
      // Boundary vertices get new numbers in order of first use, and interior nodes are left out
      // of the surface file.
      auto [it, inserted] = compact.try_emplace(use.second[k], static_cast<int>(boundary.vertices.size()));
      if (inserted) boundary.vertices.push_back(points[use.second[k]]);
      tri[k] = it->second;
    }
    boundary.triangles.push_back(tri);
  }
  // A closed surface whose faces point outward has positive signed volume, so this rejects flipped
  // or empty output.
  if (!(standin::signed_volume(boundary) > 0.0)) throw std::runtime_error("tetrahedral boundary is not outward");

  std::string msh = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n" + std::to_string(points.size()) + "\n";
  for (std::size_t i = 0; i < points.size(); ++i) {
    msh += std::to_string(i + 1) + " " + standin::fmt(points[i].x) + " " + standin::fmt(points[i].y) + " " +
           standin::fmt(points[i].z) + "\n";
  }
  msh += "$EndNodes\n$Elements\n" + std::to_string(tets.size()) + "\n";
  for (std::size_t i = 0; i < tets.size(); ++i) {
    // Gmsh element type 4 is a 4-node tetrahedron. It is followed by two tags, 0 and 1, and then
    // the one-based node numbers.
    msh += std::to_string(i + 1) + " 4 2 0 1";
    for (int k = 0; k < 4; ++k) {
      msh += ' ';
      msh += std::to_string(tets[i][k] + 1);
    }
    msh += "\n";
  }
  msh += "$EndElements\n";
  std::string obj;
  std::size_t base = 0;
  standin::append_obj_object(obj, boundary, base);
  // The mesh file is written before the surface. A failure on the second write leaves only the
  // first file.
  standin::write_text_file(options.output, msh);
  standin::write_text_file(options.output + "__sf.obj", obj);
  if (!options.log.empty()) {
    standin::write_text_file(options.log, "tetrahedra " + std::to_string(tets.size()) + "\nvertices " +
                                              std::to_string(points.size()) + "\nboundary faces " +
                                              std::to_string(boundary.triangles.size()) + "\n");
  }
  std::cout << "wrote " << options.output << " (" << tets.size() << " tetrahedra)\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --help is checked before the echo, so help output contains nothing else.
  if (standin::has_arg(argc, argv, "--help")) {
    std::cout << kHelp;
    return 0;
  }
  standin::echo_arguments("standin-ftetwild", argc, argv);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A value option at the end of the line fails this test and falls through to the "unknown or
    // incomplete" error.
    const bool has_value = i + 1 < argc;
    if (arg == "-q" || arg == "--no-binary" || arg == "--use-floodfill" || arg == "--use-general-wn" ||
        arg == "--use-input-for-wn" || arg == "--manifold-surface" || arg == "--skip-simplify") {
      continue;
    }
    if (arg == "--coarsen") {
      options.coarsen = true;
    } else if (arg == "--input" && has_value) {
      options.input = argv[++i];
    } else if (arg == "--output" && has_value) {
      options.output = argv[++i];
    } else if (arg == "--log" && has_value) {
      options.log = argv[++i];
    } else if (arg == "-l" && has_value) {
      if (!parse_real(argv[++i], options.edge_length) || !(options.edge_length > 0.0)) {
        std::cerr << "standin-ftetwild: -l needs a positive number\n";
        return 1;
      }
    } else if ((arg == "-e" || arg == "--level" || arg == "--max-threads") && has_value) {
      double ignored = 0.0;
      if (!parse_real(argv[++i], ignored)) {
        std::cerr << "standin-ftetwild: " << arg << " needs a number\n";
        return 1;
      }
    } else {
      std::cerr << "standin-ftetwild: unknown or incomplete argument: " << arg << "\n";
      return 1;
    }
  }
  if (options.input.empty() || options.output.empty()) {
    std::cerr << "standin-ftetwild: --input and --output are required\n";
    return 1;
  }
  // Failure modes apply only after the arguments have passed. no_output exits 0 before any file is
  // touched.
  if (standin::apply_failure_mode("KUBOX_STANDIN_FTETWILD_MODE", argc, argv)) return 0;
  try {
    return mesh_surface(options);
  } catch (const std::exception& e) {
    std::cerr << "standin-ftetwild: " << e.what() << "\n";
    return 1;
  }
}
