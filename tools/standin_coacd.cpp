// Stand-in for the convex decomposition tool.  Accepts the tool's command
// line (optionally after a leading script path, as when an interpreter runs
// it) and writes one OBJ object per convex part: the convex hulls of the solid
// within the cells of a recursive bisection of its bounding box.  A cell is
// split further while the hull exceeds the solid inside it by more than the
// concavity threshold (-t), down to log2(-c) levels.  Hulls come from
// qconvex, started as a child with an argument vector.  For a convex solid
// the parts tile it exactly.  Like the real tool, it saves the mesh it
// decomposes as "../remesh.obj", relative to its current directory.
#include "tools/standin_common.h"

#include <algorithm>
#include <filesystem>

namespace {

// Command-line settings: threshold is the sampled concavity share above which a cell is split, and
// max_hulls bounds the split depth chosen in run.
struct Options {
  std::string input, output;
  double threshold = 0.05;
  long max_hulls = 64;
};

// Axis-aligned cell given by its low and high corners; recursion only ever halves it.
struct Box {
  standin::Vec3 lo, hi;
};

// State shared by every recursive decompose call. parts fills depth-first, each low half before
// its high half, and scratch holds qconvex's files.
struct Context {
  const standin::TriMesh* solid = nullptr;
  std::string scratch;
  double threshold = 0.05;
  // Number of halvings allowed before a hull is accepted as is; each level at most doubles the
  // cell count.
  int max_depth = 0;
  std::vector<standin::TriMesh> parts;
};

constexpr double kTol = 1e-12;

double coord(const standin::Vec3& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

// Tolerance widens each side by tol, so points on the cell's faces count as inside.
bool inside_box(const Box& box, const standin::Vec3& p, double tol) {
  for (int a = 0; a < 3; ++a) {
    if (coord(p, a) < coord(box.lo, a) - tol || coord(p, a) > coord(box.hi, a) + tol) return false;
  }
  return true;
}

// Segment p + s (q - p), s in [0, 1], against a triangle; true with the point.
bool segment_hits_triangle(const standin::Vec3& p, const standin::Vec3& q, const standin::Vec3& a,
                           const standin::Vec3& b, const standin::Vec3& c, standin::Vec3& hit) {
  // Solves for barycentric u, v and segment parameter t, each allowed kTol past its range so hits
  // on triangle edges and segment ends count. Segments nearly parallel to the triangle (|det| <
  // 1e-15) report no hit.
  const standin::Vec3 d = standin::sub(q, p);
  const standin::Vec3 e1 = standin::sub(b, a);
  const standin::Vec3 e2 = standin::sub(c, a);
  const standin::Vec3 h = standin::cross(d, e2);
  const double det = standin::dot(e1, h);
  if (std::fabs(det) < 1e-15) return false;
  const double f = 1.0 / det;
  const standin::Vec3 s = standin::sub(p, a);
  const double u = f * standin::dot(s, h);
  if (u < -kTol || u > 1.0 + kTol) return false;
  const standin::Vec3 qv = standin::cross(s, e1);
  const double v = f * standin::dot(d, qv);
  if (v < -kTol || u + v > 1.0 + kTol) return false;
  const double t = f * standin::dot(e2, qv);
  if (t < -kTol || t > 1.0 + kTol) return false;
  hit = {p.x + t * d.x, p.y + t * d.y, p.z + t * d.z};
  return true;
}

// Ray parity along a fixed skew direction.
bool inside_solid(const standin::TriMesh& mesh, const standin::Vec3& p) {
  // A fixed direction off every axis, so rays from grid points seldom run along axis-aligned faces
  // or edges.
  const standin::Vec3 dir{1.0, 0.3183098861837907, 0.1415926535897932};
  int crossings = 0;
  for (const auto& t : mesh.triangles) {
    const standin::Vec3& a = mesh.vertices[t[0]];
    const standin::Vec3 e1 = standin::sub(mesh.vertices[t[1]], a);
    const standin::Vec3 e2 = standin::sub(mesh.vertices[t[2]], a);
    const standin::Vec3 h = standin::cross(dir, e2);
    const double det = standin::dot(e1, h);
    if (std::fabs(det) < 1e-15) continue;
    const double f = 1.0 / det;
    const standin::Vec3 s = standin::sub(p, a);
    const double u = f * standin::dot(s, h);
    if (u < 0.0 || u > 1.0) continue;
    const standin::Vec3 q = standin::cross(s, e1);
    const double v = f * standin::dot(dir, q);
    if (v < 0.0 || u + v > 1.0) continue;
    // Only crossings strictly ahead of p count; an odd total means p is inside.
    if (f * standin::dot(e2, q) > 0.0) ++crossings;
  }
  return crossings % 2 == 1;
}

// Every vertex of (solid intersected with box) is among these points.
std::vector<standin::Vec3> clipped_points(const standin::TriMesh& mesh, const Box& box) {
  // Gathers candidates from four sources: solid vertices in the cell, solid edges crossing cell
  // planes, cell corners inside the solid, and cell edges piercing triangles. Duplicates are
  // allowed.
  std::vector<standin::Vec3> points;
  for (const auto& v : mesh.vertices) {
    if (inside_box(box, v, kTol)) points.push_back(v);
  }
  for (const auto& t : mesh.triangles) {
    for (int k = 0; k < 3; ++k) {
      const standin::Vec3& p = mesh.vertices[t[k]];
      const standin::Vec3& q = mesh.vertices[t[(k + 1) % 3]];
      for (int axis = 0; axis < 3; ++axis) {
        for (double plane : {coord(box.lo, axis), coord(box.hi, axis)}) {
          const double dp = coord(p, axis) - plane;
          const double dq = coord(q, axis) - plane;
          // A strict sign change skips edges ending on the plane; such endpoints are already
          // gathered as vertices when they lie in the cell.
          if ((dp < 0.0 && dq > 0.0) || (dp > 0.0 && dq < 0.0)) {
            const double s = dp / (dp - dq);
            const standin::Vec3 x{p.x + s * (q.x - p.x), p.y + s * (q.y - p.y), p.z + s * (q.z - p.z)};
            // The computed point sits on the plane but can round just outside, hence the looser
            // 1e-9.
            if (inside_box(box, x, 1e-9)) points.push_back(x);
          }
        }
      }
    }
  }
  std::vector<standin::Vec3> corners;
  for (int i = 0; i < 8; ++i) {
    // Bit 1 picks hi x, bit 2 hi y, bit 4 hi z; for example i = 5 is (hi.x, lo.y, hi.z).
    corners.push_back({(i & 1) ? box.hi.x : box.lo.x, (i & 2) ? box.hi.y : box.lo.y, (i & 4) ? box.hi.z : box.lo.z});
  }
  for (const auto& c : corners) {
    if (inside_solid(mesh, c)) points.push_back(c);
  }
  for (int i = 0; i < 8; ++i) {
    // Pairing each corner lacking a bit with the corner having it visits each of the 12 cell edges
    // exactly once.
    for (int bit : {1, 2, 4}) {
      if (i & bit) continue;
      const standin::Vec3& p = corners[i];
      const standin::Vec3& q = corners[i | bit];
      for (const auto& t : mesh.triangles) {
        standin::Vec3 hit;
        if (segment_hits_triangle(p, q, mesh.vertices[t[0]], mesh.vertices[t[1]], mesh.vertices[t[2]], hit)) {
          points.push_back(hit);
        }
      }
    }
  }
  return points;
}

// Convex hull through qconvex; false when the points span no volume.
bool convex_hull(const std::vector<standin::Vec3>& points, const std::string& scratch, standin::TriMesh& hull) {
  // Fewer than four points cannot span a volume.
  if (points.size() < 4) return false;
  const std::string in_path = scratch + "/points.txt";
  const std::string out_path = scratch + "/facets.txt";
  // Input text for qconvex: the dimension, the point count, then one point per line.
  std::string text = "3\n" + std::to_string(points.size()) + "\n";
  for (const auto& p : points) text += standin::fmt(p.x) + " " + standin::fmt(p.y) + " " + standin::fmt(p.z) + "\n";
  standin::write_text_file(in_path, text);
  // Clears old output so a failed run cannot leave an earlier cell's facets to be read.
  std::remove(out_path.c_str());
  // Status 127 is treated as qconvex being unable to start, which is fatal. Other nonzero statuses
  // only drop this cell.
  const int status = standin::run_child({"qconvex", "Qt", "i", "TI", in_path, "TO", out_path}, scratch + "/qconvex.log");
  if (status == 127) throw std::runtime_error("cannot run qconvex");
  if (status != 0) return false;  // flat or degenerate cell
  std::ifstream in(out_path);
  std::size_t count = 0;
  if (!(in >> count) || count < 4) return false;
  // Maps point indices to hull vertex indices, so only points on the hull are kept, each once.
  std::map<int, int> compact;
  standin::Vec3 centre{};
  for (std::size_t f = 0; f < count; ++f) {
    std::array<int, 3> tri{};
    for (int k = 0; k < 3; ++k) {
      int id = -1;
      if (!(in >> id) || id < 0 || id >= static_cast<int>(points.size())) throw std::runtime_error("bad qconvex output");
      auto [it, inserted] = compact.try_emplace(id, static_cast<int>(hull.vertices.size()));
      if (inserted) hull.vertices.push_back(points[id]);
      tri[k] = it->second;
    }
    hull.triangles.push_back(tri);
  }
  // The vertex centroid lies inside the convex hull. Each facet whose normal faces it is flipped,
  // making all facets outward for signed_volume and inside_hull.
  for (const auto& v : hull.vertices) centre = {centre.x + v.x, centre.y + v.y, centre.z + v.z};
  const double n = static_cast<double>(hull.vertices.size());
  centre = {centre.x / n, centre.y / n, centre.z / n};
  for (auto& t : hull.triangles) {
    const standin::Vec3& a = hull.vertices[t[0]];
    const standin::Vec3 normal = standin::cross(standin::sub(hull.vertices[t[1]], a), standin::sub(hull.vertices[t[2]], a));
    if (standin::dot(normal, standin::sub(a, centre)) < 0.0) std::swap(t[1], t[2]);
  }
  return standin::signed_volume(hull) > 1e-15;
}

// A point is inside when it lies within 1e-12 on the inner side of every outward facet plane.
bool inside_hull(const standin::TriMesh& hull, const standin::Vec3& p) {
  for (const auto& t : hull.triangles) {
    const standin::Vec3& a = hull.vertices[t[0]];
    const standin::Vec3 normal = standin::cross(standin::sub(hull.vertices[t[1]], a), standin::sub(hull.vertices[t[2]], a));
    if (standin::dot(normal, standin::sub(p, a)) > 1e-12) return false;
  }
  return true;
}

// Share of the cell that lies in the hull but not in the solid, sampled on a
// regular grid of cell centres.
double concavity(const Context& ctx, const Box& box, const standin::TriMesh& hull) {
  // 6^3 = 216 samples per cell. For example, 11 samples in the hull but outside the solid give
  // 11/216 ≈ 0.051, which exceeds the default 0.05 and splits the cell.
  constexpr int kGrid = 6;
  int excess = 0;
  for (int i = 0; i < kGrid; ++i) {
    for (int j = 0; j < kGrid; ++j) {
      for (int k = 0; k < kGrid; ++k) {
        const standin::Vec3 p{box.lo.x + (i + 0.5) / kGrid * (box.hi.x - box.lo.x),
                              box.lo.y + (j + 0.5) / kGrid * (box.hi.y - box.lo.y),
                              box.lo.z + (k + 0.5) / kGrid * (box.hi.z - box.lo.z)};
        if (inside_hull(hull, p) && !inside_solid(*ctx.solid, p)) ++excess;
      }
    }
  }
  return static_cast<double>(excess) / (kGrid * kGrid * kGrid);
}

void decompose(Context& ctx, const Box& box, int depth) {
  standin::TriMesh hull;
  // A cell whose clipped points span no volume adds no part.
  if (!convex_hull(clipped_points(*ctx.solid, box), ctx.scratch, hull)) return;
  if (depth < ctx.max_depth && concavity(ctx, box, hull) > ctx.threshold) {
    const standin::Vec3 e = standin::sub(box.hi, box.lo);
    // Splits the longest side; ties favour x, then y.
    const int axis = (e.x >= e.y && e.x >= e.z) ? 0 : (e.y >= e.z ? 1 : 2);
    const double mid = 0.5 * (coord(box.lo, axis) + coord(box.hi, axis));
    Box low = box, high = box;
    (axis == 0 ? low.hi.x : axis == 1 ? low.hi.y : low.hi.z) = mid;
    (axis == 0 ? high.lo.x : axis == 1 ? high.lo.y : high.lo.z) = mid;
    decompose(ctx, low, depth + 1);
    decompose(ctx, high, depth + 1);
    return;
  }
  ctx.parts.push_back(std::move(hull));
}

// Deletes the scratch tree whenever run exits, including by exception; removal errors are ignored.
struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

int run(const Options& options) {
  const standin::TriMesh solid = standin::read_obj(options.input);
  if (solid.triangles.empty()) throw std::runtime_error("input has no faces: " + options.input);
  std::string remesh;
  std::size_t remesh_base = 0;
  standin::append_obj_object(remesh, solid, remesh_base);
  // Written before decomposition starts and relative to the current directory, not to the output
  // path.
  standin::write_text_file("../remesh.obj", remesh);
  Context ctx;
  ctx.solid = &solid;
  ctx.threshold = options.threshold;
  while (ctx.max_depth < 6 && (2L << ctx.max_depth) <= options.max_hulls) ++ctx.max_depth;
  std::filesystem::path out_dir = std::filesystem::path(options.output).parent_path();
  if (out_dir.empty()) out_dir = ".";
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern then names the created directory.
  std::string pattern = (out_dir / ".standin-coacd-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory in " + out_dir.string());
  RemoveTree scratch{pattern};
  ctx.scratch = pattern;
  Box root;
  // The root cell is the bounding box of every input vertex.
  standin::bounds(solid.vertices, root.lo, root.hi);
  decompose(ctx, root, 0);
  if (ctx.parts.empty()) throw std::runtime_error("no convex parts found in " + options.input);
  std::string text;
  // A single base is threaded through every part, unlike the remesh file, which starts from its
  // own zero.
  std::size_t base = 0;
  for (std::size_t i = 0; i < ctx.parts.size(); ++i) {
    text += "o part_" + std::to_string(i) + "\n";
    standin::append_obj_object(text, ctx.parts[i], base);
  }
  standin::write_text_file(options.output, text);
  std::cout << "wrote " << options.output << " (" << ctx.parts.size() << " convex parts)\n";
  return 0;
}

// Accepts only a whole, finite number; an empty string fails because end stays at the start.
bool parse_real(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(out);
}

}  // namespace

int main(int argc, char** argv) {
  standin::echo_arguments("standin-coacd", argc, argv);
  Options options;
  int first = 1;
  // A first argument not starting with '-' is taken as the script path and skipped.
  if (argc > 1 && argv[1][0] != '-') first = 2;  // script path of the interpreter form
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    // Flags accepted without a value and ignored.
    if (arg == "--pca" || arg == "-nm" || arg == "-d") continue;
    if (arg == "-i" && has_value) {
      options.input = argv[++i];
    } else if (arg == "-o" && has_value) {
      options.output = argv[++i];
    } else if (arg == "-t" && has_value) {
      if (!parse_real(argv[++i], options.threshold) || options.threshold < 0.0) {
        std::cerr << "standin-coacd: -t needs a non-negative number\n";
        return 1;
      }
    } else if (arg == "-c" && has_value) {
      double hulls = 0.0;
      if (!parse_real(argv[++i], hulls) || hulls < 1.0) {
        std::cerr << "standin-coacd: -c needs a count of at least 1\n";
        return 1;
      }
      // Capped at 1e6 before conversion; max_depth never exceeds 6 anyway.
      options.max_hulls = static_cast<long>(std::min(hulls, 1e6));
    } else if (arg == "-pm" && has_value) {
      // The -pm value is skipped without checking it.
      ++i;
    } else if ((arg == "-pr" || arg == "-r" || arg == "-mn" || arg == "-mi" || arg == "-md" || arg == "--seed") &&
               has_value) {
      // These options need a numeric value, but the value has no effect.
      double ignored = 0.0;
      if (!parse_real(argv[++i], ignored)) {
        std::cerr << "standin-coacd: " << arg << " needs a number\n";
        return 1;
      }
    } else {
      std::cerr << "standin-coacd: unknown or incomplete argument: " << arg << "\n";
      return 1;
    }
  }
  if (options.input.empty() || options.output.empty()) {
    std::cerr << "standin-coacd: -i and -o are required\n";
    return 1;
  }
  // Checked only after the arguments parse. When it returns true, the program exits with success
  // without reading the input.
  if (standin::apply_failure_mode("KUBOX_STANDIN_COACD_MODE", argc, argv)) return 0;
  // Any exception from run, including qconvex and scratch failures, becomes a message and exit
  // status 1.
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "standin-coacd: " << e.what() << "\n";
    return 1;
  }
}
