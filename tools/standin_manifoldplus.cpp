// Stand-in for the manifold-surface tool: `--input IN --output OUT`.
// A closed, consistently oriented triangle mesh is written out with its faces
// turned outward; anything else is refused with exit status 1.
#include "tools/standin_common.h"

#include <map>
#include <utility>

namespace {

// Returns 1 so that callers can write return usage().
int usage() {
  std::cerr << "usage: standin-manifoldplus --input IN.obj --output OUT.obj\n";
  return 1;
}

// Empty when the mesh is closed and consistently oriented; otherwise the
// reason it is not.
std::string closedness_problem(const standin::TriMesh& mesh) {
  // In a closed, consistently oriented mesh, each directed edge appears exactly once and its
  // reverse once. For example, (0,1,2) and (0,2,1) pass: 0→1 pairs with 1→0, and so on.
  if (mesh.triangles.empty()) return "mesh has no faces";
  std::map<std::pair<int, int>, int> directed;
  for (const auto& t : mesh.triangles) {
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return "mesh has a degenerate face";
    for (int k = 0; k < 3; ++k) {
      const int a = t[k];
      const int b = t[(k + 1) % 3];
      if (++directed[{a, b}] > 1) return "an edge is used twice in the same direction (inconsistent orientation or non-manifold edge)";
    }
  }
  for (const auto& [edge, count] : directed) {
    (void)count;
    // A directed edge without its reverse lies on an open boundary.
    if (directed.find({edge.second, edge.first}) == directed.end()) return "mesh is not closed (open boundary edge)";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  standin::echo_arguments("standin-manifoldplus", argc, argv);
  std::string input, output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A repeated --input or --output overrides the earlier value.
    if ((arg == "--input" || arg == "--output") && i + 1 < argc) {
      (arg == "--input" ? input : output) = argv[++i];
    } else {
      std::cerr << "standin-manifoldplus: unknown argument: " << arg << "\n";
      return usage();
    }
  }
  if (input.empty() || output.empty()) return usage();
  if (standin::apply_failure_mode("KUBOX_STANDIN_MANIFOLDPLUS_MODE", argc, argv)) return 0;
  try {
    standin::TriMesh mesh = standin::read_obj(input);
    const std::string problem = closedness_problem(mesh);
    if (!problem.empty()) {
      std::cerr << "standin-manifoldplus: cannot make " << input << " manifold: " << problem << "\n";
      return 1;
    }
    // The signed volume is summed over tetrahedra formed with the origin, so its sign tells
    // whether the faces point out (positive) or in (negative).
    const double volume = standin::signed_volume(mesh);
    // fabs(volume) > 0 rejects both zero and NaN.
    if (!(std::fabs(volume) > 0.0)) {
      std::cerr << "standin-manifoldplus: mesh encloses no volume: " << input << "\n";
      return 1;
    }
    if (volume < 0.0) {
      // Swapping two corners reverses every face. Closedness is kept, and the volume becomes
      // positive.
      for (auto& t : mesh.triangles) std::swap(t[1], t[2]);
    }
    std::string text = "# manifold surface\n";
    std::size_t base = 0;
    standin::append_obj_object(text, mesh, base);
    standin::write_text_file(output, text);
    std::cout << "wrote " << output << " (" << mesh.vertices.size() << " vertices, " << mesh.triangles.size()
              << " faces)\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "standin-manifoldplus: " << e.what() << "\n";
    return 1;
  }
}
