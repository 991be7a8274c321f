// Closed triangle meshes built in code for the volume kernel's tests and
// benchmark.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "quarn/volume/kernel.h"

namespace volume_fixtures {

// Vertices are stored flat as x, y, z float triples and faces as flat index triples, so both
// counts are the array size divided by 3. A caller must keep the id that add returns in order to
// use that vertex in tri.
struct Mesh {
  std::vector<float> vertices;
  std::vector<std::uint32_t> faces;
  std::size_t n_vertices() const { return vertices.size() / 3; }
  std::size_t n_faces() const { return faces.size() / 3; }
  // Each coordinate is rounded to float on the way in. The returned id is the new vertex's
  // position, so the first call returns 0.
  std::uint32_t add(double x, double y, double z) {
    vertices.push_back(static_cast<float>(x));
    vertices.push_back(static_cast<float>(y));
    vertices.push_back(static_cast<float>(z));
    return static_cast<std::uint32_t>(n_vertices() - 1);
  }
  void tri(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    faces.insert(faces.end(), {a, b, c});
  }
};

// Passes the flat arrays with vertex and face counts. The tests assert that the result is non-null
// before they use it.
inline std::shared_ptr<const kubox_volume::Shape> build(const Mesh& m) {
  return kubox_volume::build_shape(m.vertices.data(), m.n_vertices(), m.faces.data(), m.n_faces());
}

// Union of unit voxels (integer cells, scaled by `unit`): the faces between
// a filled and an empty cell, two outward triangles each.  A voxel listed
// twice is filled once.
inline Mesh voxel_mesh(const std::vector<std::array<int, 3>>& cells, double unit = 1.0) {
  // The set removes duplicate cells and sorts them. As a result, the emitted vertex and face order
  // depends only on which cells are filled, not on the order they were listed in.
  std::set<std::array<int, 3>> filled(cells.begin(), cells.end());
  Mesh m;
  // Corners are keyed by integer lattice coordinates rather than by scaled floats. A corner shared
  // by neighbouring faces therefore gets one vertex id, and adjacent quads share indices.
  std::map<std::array<int, 3>, std::uint32_t> index;
  auto vid = [&](int x, int y, int z) {
    const std::array<int, 3> key{x, y, z};
    auto it = index.find(key);
    if (it != index.end()) return it->second;
    const std::uint32_t id = m.add(x * unit, y * unit, z * unit);
    index.emplace(key, id);
    return id;
  };
  for (const auto& c : filled) {
    for (int axis = 0; axis < 3; ++axis) {
      for (int dir = -1; dir <= 1; dir += 2) {
        std::array<int, 3> nb = c;
        nb[axis] += dir;
        // A side shared by two filled cells is never emitted. For example, two cells side by side
        // give 10 quads, or 20 triangles.
        if (filled.count(nb)) continue;
        // Face at c[axis] (+1 when dir > 0), spanned by the two other axes.
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        // The quad corners are p, p+u, p+u+v and p+v. For example, cell (0,0,0) with axis 2 and
        // dir +1 gives u=0, v=1 and p=(0,0,1), so the corners are (0,0,1), (1,0,1), (1,1,1) and
        // (0,1,1).
        std::array<int, 3> p = c;
        if (dir > 0) p[axis] += 1;
        std::array<std::array<int, 3>, 4> q{p, p, p, p};
        q[1][u] += 1;
        q[2][u] += 1;
        q[2][v] += 1;
        q[3][v] += 1;
        std::uint32_t id[4];
        for (int k = 0; k < 4; ++k) id[k] = vid(q[k][0], q[k][1], q[k][2]);
        // (u, v, axis) is right-handed: counter-clockwise in (u, v) faces +axis.
        if (dir > 0) {
          m.tri(id[0], id[1], id[2]);
          m.tri(id[0], id[2], id[3]);
        } else {
          // The same two triangles are used with the last two indices swapped, which reverses the
          // winding so that the −axis side also faces outward.
          m.tri(id[0], id[2], id[1]);
          m.tri(id[0], id[3], id[2]);
        }
      }
    }
  }
  return m;
}

// An axis-aligned box [lo, hi] as 12 outward triangles.
inline Mesh box_mesh(std::array<double, 3> lo, std::array<double, 3> hi) {
  Mesh m;
  // Bit 2 of c selects x, bit 1 selects y and bit 0 selects z. For example, c=5 (binary 101) gives
  // the corner (hi0, lo1, hi2).
  for (int c = 0; c < 8; ++c) {
    m.add((c & 4) ? hi[0] : lo[0], (c & 2) ? hi[1] : lo[1], (c & 1) ? hi[2] : lo[2]);
  }
  // Each side of the box uses two of these triangles. For example, {1,3,0} lies on x=lo, and
  // (v3−v1)×(v0−v1) points toward −x.
  const std::uint32_t faces[12][3] = {{1, 3, 0}, {1, 5, 7}, {4, 6, 7}, {0, 2, 6},
                                      {2, 3, 7}, {0, 5, 1}, {3, 2, 0}, {1, 7, 3},
                                      {4, 7, 5}, {0, 6, 4}, {2, 7, 6}, {0, 4, 5}};
  for (const auto& f : faces) m.tri(f[0], f[1], f[2]);
  return m;
}

// Appends mesh b to a (indices shifted).
inline Mesh combine(Mesh a, const Mesh& b) {
  // The shift is a's vertex count before the append, so b's vertex 0 becomes index shift. When two
  // boxes are combined, the second box's vertices become 8..15. Coincident vertices are not
  // merged.
  const auto shift = static_cast<std::uint32_t>(a.n_vertices());
  a.vertices.insert(a.vertices.end(), b.vertices.begin(), b.vertices.end());
  for (std::uint32_t f : b.faces) a.faces.push_back(f + shift);
  return a;
}

// Reverses every triangle.
inline Mesh inverted(Mesh m) {
  // Swapping the second and third index of a triangle reverses its winding. Every face normal
  // flips, while the vertex array stays unchanged.
  for (std::size_t f = 0; f < m.n_faces(); ++f) std::swap(m.faces[3 * f + 1], m.faces[3 * f + 2]);
  return m;
}

// The tetrahedron (0,0,0), (1,0,0), (0,1,0), (0,0,1).
inline Mesh unit_tetrahedron() {
  Mesh m;
  m.add(0, 0, 0);
  m.add(1, 0, 0);
  m.add(0, 1, 0);
  m.add(0, 0, 1);
  // Face (0,2,1) lies on z=0 with normal (0,0,−1), so this face and the other three point away
  // from the interior.
  m.tri(0, 2, 1);
  m.tri(0, 1, 3);
  m.tri(0, 3, 2);
  m.tri(1, 2, 3);
  return m;
}

// Icosphere of radius r: 20·4^levels triangles.
inline Mesh icosphere(int levels, double r = 1.0) {
  // t is the golden ratio. The twelve points are the cyclic permutations of (0, ±1, ±t), and they
  // are projected onto the unit sphere before any subdivision.
  const double t = (1.0 + std::sqrt(5.0)) / 2.0;
  std::vector<std::array<double, 3>> p = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                                          {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                                          {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::vector<std::array<std::uint32_t, 3>> f = {
      {0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
      {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
      {3, 8, 9},  {4, 9, 5},  {2, 4, 11},  {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  auto normalise = [&](std::array<double, 3> v) {
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return std::array<double, 3>{v[0] / l, v[1] / l, v[2] / l};
  };
  for (auto& v : p) v = normalise(v);
  for (int level = 0; level < levels; ++level) {
    // Midpoints are keyed by the unordered edge, so the two triangles sharing an edge reuse one
    // new vertex instead of creating two. The cache starts empty at each level because the edges
    // change.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> mid;
    auto midpoint = [&](std::uint32_t a, std::uint32_t b) {
      const auto key = std::minmax(a, b);
      auto it = mid.find(key);
      if (it != mid.end()) return it->second;
      // The sum of two unit vectors is normalised, which puts the midpoint back on the unit
      // sphere.
      p.push_back(normalise({p[a][0] + p[b][0], p[a][1] + p[b][1], p[a][2] + p[b][2]}));
      const auto id = static_cast<std::uint32_t>(p.size() - 1);
      mid.emplace(key, id);
      return id;
    };
    std::vector<std::array<std::uint32_t, 3>> next;
    for (const auto& tri : f) {
      const std::uint32_t a = midpoint(tri[0], tri[1]), b = midpoint(tri[1], tri[2]),
                          c = midpoint(tri[2], tri[0]);
      // Each triangle becomes three corner triangles plus the centre one, all keeping the parent's
      // winding. With levels=3 this gives 20·64 = 1280 triangles.
      next.push_back({tri[0], a, c});
      next.push_back({tri[1], b, a});
      next.push_back({tri[2], c, b});
      next.push_back({a, b, c});
    }
    f.swap(next);
  }
  Mesh m;
  // The vertices stay on the unit sphere throughout subdivision and are scaled by r only here.
  for (const auto& v : p) m.add(r * v[0], r * v[1], r * v[2]);
  for (const auto& tri : f) m.tri(tri[0], tri[1], tri[2]);
  return m;
}

// Torus around z with radii R > r: 2·nu·nv triangles.
inline Mesh torus(int nu, int nv, double R = 1.0, double r = 0.35) {
  Mesh m;
  const double pi = std::acos(-1.0);
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      // Vertex (i, j) is stored at index i·nv + j. u runs around the z axis and v runs around the
      // tube.
      const double u = 2 * pi * i / nu, v = 2 * pi * j / nv;
      m.add((R + r * std::cos(v)) * std::cos(u), (R + r * std::cos(v)) * std::sin(u), r * std::sin(v));
    }
  }
  // The modulo wraps i=nu and j=nv back to 0, which closes the surface in both directions. Only
  // i+1 and j+1 can reach those values.
  auto id = [&](int i, int j) { return static_cast<std::uint32_t>((i % nu) * nv + (j % nv)); };
  for (int i = 0; i < nu; ++i) {
    for (int j = 0; j < nv; ++j) {
      m.tri(id(i, j), id(i + 1, j), id(i + 1, j + 1));
      m.tri(id(i, j), id(i + 1, j + 1), id(i, j + 1));
    }
  }
  return m;
}

// Latitude-longitude sphere: 2·lon·(lat − 1) triangles.
inline Mesh uv_sphere(int lat, int lon, double r = 1.0) {
  Mesh m;
  const double pi = std::acos(-1.0);
  // The north pole is vertex 0. It is followed by lat−1 rings of lon vertices each, and the south
  // pole comes last.
  const std::uint32_t north = m.add(0, 0, r);
  for (int i = 1; i < lat; ++i) {
    const double theta = pi * i / lat;
    for (int j = 0; j < lon; ++j) {
      const double phi = 2 * pi * j / lon;
      m.add(r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi), r * std::cos(theta));
    }
  }
  const std::uint32_t south = m.add(0, 0, -r);
  // For example, with lon=6, id(2, 6) = 1 + 6 + 0 = 7, because j wraps back to the ring's first
  // vertex.
  auto id = [&](int ring, int j) { return static_cast<std::uint32_t>(1 + (ring - 1) * lon + (j % lon)); };
  for (int j = 0; j < lon; ++j) {
    m.tri(north, id(1, j), id(1, j + 1));
    // The south fan lists its ring vertices in the opposite order to the north fan, so both caps
    // face outward.
    m.tri(south, id(lat - 1, j + 1), id(lat - 1, j));
    // There are lat−2 bands, each with 2·lon triangles. Adding the 2·lon cap triangles gives the
    // total 2·lon·(lat−1).
    for (int i = 1; i + 1 < lat; ++i) {
      m.tri(id(i, j), id(i + 1, j), id(i + 1, j + 1));
      m.tri(id(i, j), id(i + 1, j + 1), id(i, j + 1));
    }
  }
  return m;
}

// A random rotation matrix (row-major), proper or mirrored.
inline std::array<double, 9> random_rotation(std::mt19937_64& rng, bool mirrored = false) {
  // Four independent normal draws, normalised, give a uniformly distributed unit quaternion. It is
  // then expanded into the row-major rotation matrix below.
  std::normal_distribution<double> normal(0.0, 1.0);
  double q[4];
  double len = 0.0;
  for (double& c : q) {
    c = normal(rng);
    len += c * c;
  }
  len = std::sqrt(len);
  const double w = q[0] / len, x = q[1] / len, y = q[2] / len, z = q[3] / len;
  std::array<double, 9> r = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
                             2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                             2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)};
  if (mirrored) {
    // Negating the third row flips the sign of the z output, which makes the determinant −1.
    for (int k = 6; k < 9; ++k) r[k] = -r[k];
  }
  return r;
}

struct BoxParams {
  // The lower bounds for x, y and z are in 0–2 and the upper bounds in 3–5, measured along the
  // rows of rotation.
  std::array<double, 6> bounds;
  std::array<double, 9> rotation;
  kubox_volume::ConvexBox box() const {
    return kubox_volume::box_from_bounds(bounds.data(), rotation.data());
  }
};

// Random oriented boxes whose centres lie in [lo, hi]³ and whose sides are
// between min_side and max_side.
inline std::vector<BoxParams> random_boxes(std::mt19937_64& rng, int n, double lo, double hi,
                                           double min_side, double max_side) {
  std::uniform_real_distribution<double> centre(lo, hi), side(min_side, max_side);
  std::vector<BoxParams> out;
  for (int k = 0; k < n; ++k) {
    BoxParams b;
    b.rotation = random_rotation(rng);
    // The rotation is drawn first, then three centre coordinates, then one side per axis. Changing
    // this order changes every box produced from a given seed.
    const double c[3] = {centre(rng), centre(rng), centre(rng)};
    // Centre in world = Rᵀ·local centre: take local centre = R·c.
    for (int a = 0; a < 3; ++a) {
      // Because R is orthonormal, Rᵀ·(R·c) = c, so the box's world centre is c up to rounding.
      const double lc = (b.rotation[3 * a] * c[0] + b.rotation[3 * a + 1] * c[1]) +
                        b.rotation[3 * a + 2] * c[2];
      const double h = side(rng) / 2;
      // Half the drawn side goes on each side of lc, so each lower bound stays below its upper
      // bound whenever min_side > 0.
      b.bounds[a] = lc - h;
      b.bounds[a + 3] = lc + h;
    }
    out.push_back(b);
  }
  return out;
}

}  // namespace volume_fixtures
