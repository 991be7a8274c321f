/*
 * Assigns every tetrahedron of a Gmsh mesh to a partition in two steps. First its centroid is
 * tested against each closed part surface; then the unlabelled tetrahedra are gathered into
 * face-connected components. partition_parts_to_json loads the mesh and the parts, optionally
 * rotates the parts, picks a worker count and calls partition_tetrahedra. That function gets
 * centroids from the native core and labels ranges of tetrahedra with label_range, inline or on
 * threads that each fill their own LabelMap. It then merges those maps, adds the components found
 * over tetra_adjacency and sorts everything. partitions_json renders the result, which is written
 * atomically before a one-line summary is printed.
 */
#include "cli/partition.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cli/options.h"
#include "cli/text_utils.h"
#include "quarn/common/atomic_file.h"
#include "quarn/kubox_native_core.h"

namespace kubox_cli {
namespace {

using LabelMap = std::map<std::string, std::vector<std::uint64_t>>;

// Fixed ray direction of the inside test; not axis-aligned, so that rays
// rarely graze edges of axis-aligned meshes.
constexpr double kRay[3] = {1.0, 0.372137, 0.157913};

void cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

double dot(const double a[3], const double b[3]) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// Labels tetrahedra [begin, end) into `labels`, marking assigned ones.
void label_range(std::uint64_t begin, std::uint64_t end, const std::vector<double>& centroids,
                 const std::vector<TriangleMesh>& parts, std::vector<unsigned char>& assigned,
                 LabelMap& labels) {
  // Reused for every tetrahedron to avoid an allocation per centroid. Part indices are pushed in
  // ascending order, so the same set of parts always yields the same key.
  std::vector<std::int32_t> inside;
  for (std::uint64_t i = begin; i < end; ++i) {
    inside.clear();
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (point_inside_mesh(parts[p], &centroids[3 * i])) {
        inside.push_back(static_cast<std::int32_t>(p));
      }
    }
    if (inside.empty()) continue;
    // Each call touches only the entries of its own [begin, end) range, so workers with disjoint
    // ranges share this vector without a lock.
    assigned[i] = 1;
    // A centroid inside parts 0 and 2 goes to key "0 2". All tetrahedra contained in exactly the
    // same parts share one list.
    labels[label_key(inside)].push_back(i);
  }
}

// Joins every started worker when it goes out of scope, also when starting
// a later one failed.
struct WorkerGroup {
  std::vector<std::thread> threads;
  // A std::thread that is still joinable when destroyed calls std::terminate, so joining here
  // keeps an exception on the starting path from aborting the process.
  ~WorkerGroup() { join_all(); }
  void join_all() {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

// Maps each vertex (x, y, z) to (-z, y, x), so (1, 0, 2) becomes (-2, 0, 1). The bounds are
// rebuilt from the rotated coordinates because the old ones no longer apply.
void rotate_y_minus_90(TriangleMesh& part) {
  for (int axis = 0; axis < 3; ++axis) {
    part.bounds_min[axis] = std::numeric_limits<double>::infinity();
    part.bounds_max[axis] = -std::numeric_limits<double>::infinity();
  }
  for (std::size_t v = 0; v + 2 < part.vertices.size(); v += 3) {
    const double x = part.vertices[v];
    const double z = part.vertices[v + 2];
    part.vertices[v] = -z;
    part.vertices[v + 2] = x;
    for (int axis = 0; axis < 3; ++axis) {
      const double c = part.vertices[v + axis];
      if (c < part.bounds_min[axis]) part.bounds_min[axis] = c;
      if (c > part.bounds_max[axis]) part.bounds_max[axis] = c;
    }
  }
}

}  // namespace

// Even-odd test: counts the triangles that the ray from point along kRay crosses ahead of the
// point, using a Möller–Trumbore intersection with small tolerances. An odd count means inside; a
// point in a closed box crosses one wall, a point outside crosses none or two.
bool point_inside_mesh(const TriangleMesh& mesh, const double point[3]) {
  constexpr double kSlack = 1e-9;
  for (int axis = 0; axis < 3; ++axis) {
    // Bounding-box rejection first, widened by kSlack so that a point lying on a face of the box
    // still gets the ray test.
    if (point[axis] < mesh.bounds_min[axis] - kSlack || point[axis] > mesh.bounds_max[axis] + kSlack) {
      return false;
    }
  }
  // With no complete triangle there is nothing to cross, so nothing is inside.
  if (mesh.triangles.size() < 3) return false;
  std::size_t crossings = 0;
  for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
    const double* q0 = &mesh.vertices[3 * mesh.triangles[t]];
    const double* q1 = &mesh.vertices[3 * mesh.triangles[t + 1]];
    const double* q2 = &mesh.vertices[3 * mesh.triangles[t + 2]];
    const double e1[3] = {q1[0] - q0[0], q1[1] - q0[1], q1[2] - q0[2]};
    const double e2[3] = {q2[0] - q0[0], q2[1] - q0[1], q2[2] - q0[2]};
    double h[3];
    cross(kRay, e2, h);
    const double a = dot(e1, h);
    // A near-zero a means the ray runs parallel to the triangle's plane, and such a triangle is
    // not counted.
    if (std::fabs(a) < 1e-10) continue;
    const double f = 1.0 / a;
    const double s[3] = {point[0] - q0[0], point[1] - q0[1], point[2] - q0[2]};
    const double u = dot(s, h) * f;
    // u and v are barycentric coordinates of the hit point. Outside [0, 1], with 1e-10 of slack,
    // the ray passes beside the triangle.
    if (u < -1e-10 || u > 1.0000000001) continue;
    double q[3];
    cross(s, e1, q);
    const double v = dot(kRay, q) * f;
    if (v < -1e-10 || u + v > 1.0000000001) continue;
    const double t_hit = dot(e2, q) * f;
    // t_hit is the distance along kRay in units of the ray's length; only hits strictly ahead of
    // the point count.
    if (t_hit > 1e-10) ++crossings;
  }
  return crossings % 2 == 1;
}

// Joins the indices with single spaces, so {0, 2, 5} gives "0 2 5" and an empty list gives an
// empty key.
std::string label_key(const std::vector<std::int32_t>& indices) {
  std::string key;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (i > 0) key += ' ';
    key += std::to_string(indices[i]);
  }
  return key;
}

std::vector<std::vector<std::uint64_t>> tetra_adjacency(const TetraMesh& mesh) {
  const std::size_t n = mesh.voxels.size() / 4;
  // The core takes size_t arrays, so the uint64_t indices are copied into one.
  std::vector<std::size_t> voxels(mesh.voxels.begin(), mesh.voxels.end());
  std::vector<std::size_t> offsets(n + 1, 0);
  std::size_t total = 0;
  // Two calls. The first, with no value buffer and capacity 0, reports in total how many neighbour
  // entries exist; the second fills a buffer of exactly that size.
  if (kubox_native_tetra_adjacency(voxels.data(), n, offsets.data(), nullptr, 0, &total) == 0) {
    throw std::runtime_error("failed to count tetra adjacency");
  }
  std::vector<std::size_t> values(total, 0);
  if (kubox_native_tetra_adjacency(voxels.data(), n, offsets.data(), values.data(), values.size(),
                                   &total) == 0) {
    throw std::runtime_error("failed to compute tetra adjacency");
  }
  // offsets holds n + 1 entries, and row i is values[offsets[i], offsets[i + 1]).
  std::vector<std::vector<std::uint64_t>> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].assign(values.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                   values.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]));
  }
  return rows;
}

TetraMesh load_tetra_mesh(const std::string& msh_path) {
  std::size_t n_vertices = 0;
  std::size_t n_faces = 0;
  std::size_t n_voxels = 0;
  // Counts first, so that the buffers below can be sized before the real load.
  if (kubox_native_load_gmsh_counts(msh_path.c_str(), &n_vertices, &n_faces, &n_voxels) == 0) {
    throw std::runtime_error("failed to read Gmsh counts: " + msh_path);
  }
  // One spare element each, so that an empty list still has an address
  // for the loader; the capacities passed are the counted ones.
  std::vector<double> vertices(3 * n_vertices + 1, 0.0);
  std::vector<std::size_t> faces(3 * n_faces + 1, 0);
  std::vector<std::size_t> voxels(4 * n_voxels + 1, 0);
  if (kubox_native_load_gmsh(msh_path.c_str(), vertices.data(), faces.data(), voxels.data(),
                             3 * n_vertices, 3 * n_faces, 4 * n_voxels, &n_vertices, &n_faces,
                             &n_voxels) == 0) {
    throw std::runtime_error("failed to load Gmsh file: " + msh_path);
  }
  TetraMesh mesh;
  // Trimmed to the vertex count that the loader reported back, which also drops the spare element.
  vertices.resize(3 * n_vertices);
  mesh.vertices = std::move(vertices);
  mesh.faces.assign(faces.begin(), faces.begin() + static_cast<std::ptrdiff_t>(3 * n_faces));
  mesh.voxels.assign(voxels.begin(), voxels.begin() + static_cast<std::ptrdiff_t>(4 * n_voxels));
  return mesh;
}

PartitionResult partition_tetrahedra(const TetraMesh& mesh, const std::vector<TriangleMesh>& parts,
                                     std::uint64_t threads, const std::string& command) {
  const std::uint64_t tet_count = mesh.voxels.size() / 4;
  const std::size_t n_vertices = mesh.vertices.size() / 3;
  std::vector<std::size_t> voxels(mesh.voxels.begin(), mesh.voxels.end());
  std::vector<double> centroids(3 * tet_count, 0.0);
  if (kubox_native_tetra_centroids(mesh.vertices.data(), n_vertices, voxels.data(), tet_count,
                                   centroids.data()) == 0) {
    throw std::runtime_error("failed to compute tetra centroids");
  }

  PartitionResult result;
  // Zero workers runs one. More workers than tetrahedra would leave some ranges empty, so the
  // count is capped: with 10 tetrahedra and 16 requested, 10 run.
  if (threads == 0) threads = 1;
  if (tet_count > 0 && threads > tet_count) threads = tet_count;
  result.threads_used = threads;

  std::vector<unsigned char> assigned(tet_count, 0);
  LabelMap labels;
  if (threads <= 1) {
    label_range(0, tet_count, centroids, parts, assigned, labels);
  } else {
    std::vector<LabelMap> worker_labels(threads);
    std::vector<std::exception_ptr> worker_errors(threads);
    {
      WorkerGroup group;
      group.threads.reserve(threads);
      // Worker t gets [t*N/T, (t+1)*N/T), computed from a running sum. With N = 10 and T = 3 the
      // ranges are [0,3), [3,6) and [6,10): contiguous and covering all N.
      std::uint64_t product = 0;  // running t * T
      for (std::uint64_t t = 0; t < threads; ++t) {
        const std::uint64_t begin = product / threads;
        product += tet_count;
        const std::uint64_t end = product / threads;
        try {
          // The shared inputs are captured by reference. They outlive every worker because the
          // group is joined before this block ends.
          group.threads.emplace_back([&, t, begin, end] {
            try {
              label_range(begin, end, centroids, parts, assigned, worker_labels[t]);
            } catch (...) {
              // The exception is stored instead of leaving the thread, which would call
              // std::terminate.
              worker_errors[t] = std::current_exception();
            }
          });
        } catch (const std::system_error& error) {
          // Joins the workers already started before throwing, so none of them still reads the
          // shared vectors while they are destroyed.
          group.join_all();
          throw std::runtime_error(command + " failed to start worker threads: " + error.what());
        }
      }
      group.join_all();
    }
    // Only the first stored error in worker order is rethrown; the others are dropped.
    for (const std::exception_ptr& error : worker_errors) {
      if (error) std::rethrow_exception(error);
    }
    // Equal labels found by different workers land in one list of the merged map. Ranges are
    // appended in worker order, and the sort below makes each list ascending again.
    for (LabelMap& worker : worker_labels) {
      for (auto& [key, list] : worker) {
        std::vector<std::uint64_t>& target = labels[key];
        target.insert(target.end(), list.begin(), list.end());
      }
    }
  }

  // std::map iterates in key text order, so at this point partitions follow label strings such as
  // "10" before "2"; the final sort reorders them.
  for (auto& [key, list] : labels) {
    std::sort(list.begin(), list.end());
    result.partitions.push_back(std::move(list));
  }

  // Unlabelled tetrahedra are grouped by a depth-first search over face neighbours that steps only
  // onto other unlabelled ones. Each component becomes one partition and is counted as empty.
  const std::vector<std::vector<std::uint64_t>> adjacency = tetra_adjacency(mesh);
  std::vector<unsigned char> visited(tet_count, 0);
  std::vector<std::uint64_t> stack;
  for (std::uint64_t i = 0; i < tet_count; ++i) {
    if (assigned[i] || visited[i]) continue;
    std::vector<std::uint64_t> component;
    visited[i] = 1;
    stack.push_back(i);
    while (!stack.empty()) {
      const std::uint64_t c = stack.back();
      stack.pop_back();
      component.push_back(c);
      for (const std::uint64_t n : adjacency[c]) {
        if (!assigned[n] && !visited[n]) {
          visited[n] = 1;
          stack.push_back(n);
        }
      }
    }
    std::sort(component.begin(), component.end());
    result.partitions.push_back(std::move(component));
    ++result.empty_component_count;
  }

  // Each list is sorted and no index appears in two lists, so ordering by the first element orders
  // partitions by their smallest tetrahedron index.
  std::sort(result.partitions.begin(), result.partitions.end(),
            [](const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
              if (!a.empty() && !b.empty()) return a.front() < b.front();
              return a.size() < b.size();
            });
  std::uint64_t covered = 0;
  for (const auto& partition : result.partitions) covered += partition.size();
  // Final count check: the labelled lists and the components together must add up to tet_count.
  if (covered != tet_count) throw std::runtime_error(command + " did not assign every tetrahedron");
  return result;
}

std::string partitions_json(const PartitionResult& result, const std::string& source,
                            const std::string& init_type, const std::string& mesh_id,
                            std::uint64_t part_obj_count, std::uint64_t tet_count) {
  std::ostringstream out;
  // String fields pass through json_escape; counts are written as plain integers.
  out << "{\n"
      << "  \"schema_version\": 1,\n"
      << "  \"source\": \"" << json_escape(source) << "\",\n"
      << "  \"init_type\": \"" << json_escape(init_type) << "\",\n"
      << "  \"mesh_id\": \"" << json_escape(mesh_id) << "\",\n"
      << "  \"part_obj_count\": " << part_obj_count << ",\n"
      << "  \"tet_count\": " << tet_count << ",\n"
      << "  \"empty_component_count\": " << result.empty_component_count << ",\n"
      << "  \"partitions\": [\n";
  for (std::size_t p = 0; p < result.partitions.size(); ++p) {
    out << "    [";
    const auto& partition = result.partitions[p];
    for (std::size_t k = 0; k < partition.size(); ++k) {
      if (k > 0) out << ", ";
      out << partition[k];
    }
    // A comma after every list but the last keeps the array valid JSON.
    out << ']' << (p + 1 < result.partitions.size() ? "," : "") << '\n';
  }
  out << "  ]\n"
      << "}\n";
  return out.str();
}

void partition_parts_to_json(const std::string& msh_path,
                             const std::vector<std::string>& part_obj_paths,
                             const std::string& output_path, const std::string& mesh_id,
                             const std::string& init_type, const std::string& source,
                             bool rotate, const std::string& command,
                             const std::string& threads) {
  const TetraMesh mesh = load_tetra_mesh(msh_path);
  const std::uint64_t tet_count = mesh.voxels.size() / 4;
  if (tet_count == 0) throw std::runtime_error(command + " requires tetra voxels");
  if (part_obj_paths.empty()) throw std::runtime_error(command + " found no OBJ parts");

  std::vector<TriangleMesh> parts;
  parts.reserve(part_obj_paths.size());
  for (const std::string& path : part_obj_paths) {
    parts.push_back(load_obj_triangles(path));
    // Only the parts are rotated; the tetra mesh keeps its coordinates.
    if (rotate) rotate_y_minus_90(parts.back());
  }

  // tet_count as the limit allows at most one worker per tetrahedron, and an empty threads text
  // falls back to one worker.
  const std::uint64_t workers = resolve_thread_count(threads, tet_count, 1);
  const PartitionResult result = partition_tetrahedra(mesh, parts, workers, command);

  const std::string text =
      partitions_json(result, source, init_type, mesh_id, part_obj_paths.size(), tet_count);
  if (!kubox_files::write_file_atomically(output_path,
                                          [&](std::ostream& out) { out << text; })) {
    throw std::runtime_error("failed to write partition JSON: " + output_path);
  }

  // Printed only after the partitions file has been written.
  std::cout << "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"command\":\""
            << command << "\",\"init_type\":\"" << init_type
            << "\",\"rotate_y_minus_90\":" << (rotate ? "true" : "false")
            << ",\"partition_threads\":" << result.threads_used
            << ",\"part_obj_count\":" << part_obj_paths.size() << ",\"tet_count\":" << tet_count
            << ",\"partition_count\":" << result.partitions.size()
            << ",\"empty_component_count\":" << result.empty_component_count << "}\n"
            << std::flush;
}

}  // namespace kubox_cli
