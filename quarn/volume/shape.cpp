// Shapes: mesh validation and the grid-localised signed decomposition.
//
// For a point o in a convex cell C and any x in C, the winding number of
// the surface satisfies  w(x) = w(o) + Σ_T s_T·[segment o→x crosses T],
// with s_T = +1 when the segment enters the solid through T (o in front of
// T's outward side) and -1 when it leaves.  The segment lies in C, so only
// triangles meeting C matter, and { x in C : o→x crosses T } is convex: C
// cut by T's plane (the far side from o) and by the three planes through o
// and T's edges.  So the solid inside C is the cell with weight w(o) plus
// one signed convex piece per triangle meeting C; cells the surface misses
// are a single piece or nothing.  w(o) comes from a vertical line through
// o: the signed count of triangles it crosses below o.  o lies on no
// triangle, and every side test on the way is an exact predicate, so any
// closed, consistently oriented mesh decomposes.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quarn/volume/internal.h"
#include "quarn/volume/predicates.h"

namespace kubox_volume {

using detail::Bounds;
using detail::cross;
using detail::dot;
using detail::Plane;
using detail::Poly;
using detail::PolyPool;
using detail::Vec3;

namespace {

struct Triangle {
  std::uint32_t a, b, c;
};

struct Mesh {
  std::vector<Vec3> points;
  std::vector<Triangle> triangles;
};

// Validation; returns false when the mesh is refused.
bool read_mesh(const float* vertices, std::size_t n_vertices, const std::uint32_t* faces,
               std::size_t n_faces, Mesh& mesh) {
  std::vector<char> used(n_vertices, 0);
  for (std::size_t f = 0; f < n_faces; ++f) {
    const Triangle t{faces[3 * f], faces[3 * f + 1], faces[3 * f + 2]};
    if (t.a >= n_vertices || t.b >= n_vertices || t.c >= n_vertices) return false;
    if (t.a == t.b || t.b == t.c || t.a == t.c) continue;  // repeats an index: ignored
    used[t.a] = used[t.b] = used[t.c] = 1;
    mesh.triangles.push_back(t);
  }
  mesh.points.resize(n_vertices);
  for (std::size_t v = 0; v < n_vertices; ++v) {
    const Vec3 p{vertices[3 * v], vertices[3 * v + 1], vertices[3 * v + 2]};
    if (used[v] && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
      return false;
    }
    mesh.points[v] = p;
  }
  // Closed and consistently oriented: every directed edge a→b occurs as
  // often as b→a, i.e. the sorted edge list equals the sorted reversed list.
  std::vector<std::uint64_t> forward, backward;
  forward.reserve(3 * mesh.triangles.size());
  backward.reserve(3 * mesh.triangles.size());
  for (const Triangle& t : mesh.triangles) {
    const std::uint32_t v[3] = {t.a, t.b, t.c};
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t from = v[k], to = v[(k + 1) % 3];
      forward.push_back(from << 32 | to);
      backward.push_back(to << 32 | from);
    }
  }
  std::sort(forward.begin(), forward.end());
  std::sort(backward.begin(), backward.end());
  return forward == backward;
}

// The signed volume by the divergence theorem, in a fixed grouping.
double signed_volume(const Mesh& mesh) {
  double sum = 0.0;
  for (const Triangle& t : mesh.triangles) {
    const Vec3 p0 = mesh.points[t.a], p1 = mesh.points[t.b], p2 = mesh.points[t.c];
    sum += ((p2.z - p1.z) * (p1.y - p0.y) - (p2.y - p1.y) * (p1.z - p0.z)) * ((p1.x + p0.x) + p2.x) /
           6.0;
  }
  return sum;
}

// Cells per axis: enough that a box meets only the pieces near it, few
// enough that cells stay larger than typical boxes' faces (measured on
// cubes, spheres and tori with 20 boxes).
int grid_size(std::size_t n_triangles) {
  if (n_triangles <= 1000) return 4;
  if (n_triangles <= 10000) return 8;
  return 16;
}

struct Grid {
  int g = 1;
  Vec3 lo, hi;
  // Cell boundaries: the last one is exactly hi, so the grid covers the
  // bounding box without rounding gaps.
  double at(int axis, int k) const {
    if (k >= g) return detail::coord(hi, axis);
    const double l = detail::coord(lo, axis), h = detail::coord(hi, axis);
    return l + (h - l) * (static_cast<double>(k) / g);
  }
  // Conservative cell range of [a, b] on one axis.
  void range(int axis, double a, double b, int& k0, int& k1) const {
    const double l = detail::coord(lo, axis), h = detail::coord(hi, axis);
    const double scale = g / (h - l);
    k0 = std::clamp(static_cast<int>(std::floor((a - l) * scale - 1e-9)), 0, g - 1);
    k1 = std::clamp(static_cast<int>(std::floor((b - l) * scale + 1e-9)), 0, g - 1);
  }
  Bounds cell(int ix, int iy, int iz) const {
    return Bounds{Vec3{at(0, ix), at(1, iy), at(2, iz)},
                  Vec3{at(0, ix + 1), at(1, iy + 1), at(2, iz + 1)}};
  }
  int index(int ix, int iy, int iz) const { return (ix * g + iy) * g + iz; }
};

// The vertical line through a column is moved off every edge symbolically
// (Simulation of Simplicity): (x, y) stands for (x + ε, y + ε²) with ε
// infinitesimal, so the line passes strictly on one side of every edge that
// is not vertical, and through the inside or the outside of every triangle
// whose projection has area.  The side of the projected edge a→b: the exact
// orientation when it is not 0, else the sign of the first non-vanishing
// term of (b.x − a.x)·ε² − (b.y − a.y)·ε.  It changes sign with the edge's
// direction, so two triangles sharing an edge always agree on it.  0 only
// for a vertical edge, which projects to a point.
int edge_side(Vec3 a, Vec3 b, double x, double y, double& area) {
  area = detail::orient2d(a.x, a.y, b.x, b.y, x, y);
  if (area != 0.0) return detail::sign_of(area);
  if (b.y != a.y) return a.y > b.y ? 1 : -1;
  return detail::sign_of(b.x - a.x);
}

// Where the perturbed line crosses a triangle: its approximate height (the
// exact point of the unperturbed line, to rounding), the winding step (+1
// entering the solid upwards, -1 leaving) and the triangle's orientation
// seen from above.
struct Crossing {
  double z;
  int delta;
  int turn;  // +1: counter-clockwise seen from above (normal points up)
  std::uint32_t triangle;
};

// Appends the crossing of the line through (x, y) with triangle t, if any.
void cross_triangle(const Mesh& m, std::uint32_t t, double x, double y,
                    std::vector<Crossing>& out) {
  const Triangle& tri = m.triangles[t];
  const Vec3 pa = m.points[tri.a], pb = m.points[tri.b], pc = m.points[tri.c];
  if (x < std::fmin(pa.x, std::fmin(pb.x, pc.x)) || x > std::fmax(pa.x, std::fmax(pb.x, pc.x)) ||
      y < std::fmin(pa.y, std::fmin(pb.y, pc.y)) || y > std::fmax(pa.y, std::fmax(pb.y, pc.y))) {
    return;  // clear of the triangle
  }
  double wa, wb, wc;
  const int sa = edge_side(pb, pc, x, y, wa), sb = edge_side(pc, pa, x, y, wb),
            sc = edge_side(pa, pb, x, y, wc);
  if (sa == 0 || sa != sb || sb != sc) return;
  // Barycentric weights, all of the sign sa (or 0 where the line runs
  // through an edge): the height lies within the triangle's.
  const double total = (wa + wb) + wc;
  const double z = total != 0.0 ? ((wa * pa.z + wb * pb.z) + wc * pc.z) / total : pa.z;
  // Counter-clockwise seen from above: the outward normal points up, so
  // the rising line leaves the solid there.
  out.push_back(Crossing{z, sa > 0 ? -1 : 1, sa, t});
}

// The sign of the orientation of p, q, r projected along `axis`.
int projected_turn(int axis, Vec3 p, Vec3 q, Vec3 r) {
  const int u = (axis + 1) % 3, v = (axis + 2) % 3;
  using detail::coord;
  return detail::sign_of(detail::orient2d(coord(p, u), coord(p, v), coord(q, u), coord(q, v),
                                          coord(r, u), coord(r, v)));
}

// True when the point o lies on the closed triangle t (exactly).
bool touches(const Mesh& m, const Triangle& t, Vec3 o) {
  const Vec3 a = m.points[t.a], b = m.points[t.b], c = m.points[t.c];
  for (int axis = 0; axis < 3; ++axis) {
    using detail::coord;
    const double lo = std::fmin(coord(a, axis), std::fmin(coord(b, axis), coord(c, axis)));
    const double hi = std::fmax(coord(a, axis), std::fmax(coord(b, axis), coord(c, axis)));
    if (coord(o, axis) < lo || coord(o, axis) > hi) return false;
  }
  if (detail::orient3d(a, b, c, o) != 0.0) return false;
  // In t's plane: decide in a coordinate plane onto which t projects with
  // area.  A degenerate t (a segment or a point) is touched where o lies
  // on it.
  for (int axis = 0; axis < 3; ++axis) {
    const int turn = projected_turn(axis, a, b, c);
    if (turn == 0) continue;
    return projected_turn(axis, a, b, o) != -turn && projected_turn(axis, b, c, o) != -turn &&
           projected_turn(axis, c, a, o) != -turn;
  }
  return detail::collinear(a, b, o) && detail::collinear(b, c, o) && detail::collinear(a, c, o);
}

// A well-spread sequence of trial positions inside a column.
double trial_fraction(int j, double step) {
  const double f = 0.5 + j * step;
  return 0.1 + 0.8 * (f - std::floor(f));
}

struct CellReference {
  Vec3 o;
  int winding = 0;
};

// Heights to try for a cell's reference point on the column's line: the
// middle of the widest gap between crossings first, then evenly spaced
// heights across the cell, one more than the cell has triangles (each
// triangle that the line does not lie in meets it at one height at most).
void reference_heights(const std::vector<Crossing>& crossings, double zl, double zh,
                       std::size_t n_triangles, std::vector<double>& heights) {
  double best_lo = zl, best_hi = zl, prev = zl;
  for (const Crossing& c : crossings) {
    if (c.z <= zl) continue;
    if (c.z >= zh) break;
    if (c.z - prev > best_hi - best_lo) best_lo = prev, best_hi = c.z;
    prev = c.z;
  }
  if (zh - prev > best_hi - best_lo) best_lo = prev, best_hi = zh;
  heights.clear();
  heights.push_back(best_lo + (best_hi - best_lo) * 0.5);
  const double steps = static_cast<double>(n_triangles) + 2.0;
  for (std::size_t k = 1; k <= n_triangles + 1; ++k) {
    heights.push_back(zl + (zh - zl) * (static_cast<double>(k) / steps));
  }
}

// The winding number at o on the column's line: the steps of the crossings
// below o, decided by o's exact side of each crossed triangle.
int winding_at(const Mesh& mesh, const std::vector<Crossing>& crossings, Vec3 o) {
  int w = 0;
  for (const Crossing& c : crossings) {
    const Triangle& t = mesh.triangles[c.triangle];
    const int side = detail::sign_of(
        detail::orient3d(mesh.points[t.a], mesh.points[t.b], mesh.points[t.c], o));
    const bool below = side != 0 ? side == c.turn : c.z < o.z;
    if (below) w += c.delta;
  }
  return w;
}

// Reference points and winding numbers of every cell of one column: a
// point on the column's line in each cell that lies on no triangle, so that
// the decomposition around it is well defined.  Returns false when the line
// runs inside a vertical triangle somewhere (then no height of that cell
// will do, and another line is tried).
bool column_line_references(const Mesh& mesh, const std::vector<std::uint32_t>& tris,
                            const std::vector<std::vector<std::uint32_t>>& cell_tris,
                            const Grid& grid, int ix, int iy, double x, double y,
                            std::vector<CellReference>& refs) {
  std::vector<Crossing> crossings;
  for (std::uint32_t t : tris) cross_triangle(mesh, t, x, y, crossings);
  std::sort(crossings.begin(), crossings.end(),
            [](const Crossing& a, const Crossing& b) { return a.z < b.z; });
  std::vector<double> heights;
  for (int iz = 0; iz < grid.g; ++iz) {
    const int c = grid.index(ix, iy, iz);
    const std::vector<std::uint32_t>& near = cell_tris[c];
    reference_heights(crossings, grid.at(2, iz), grid.at(2, iz + 1), near.size(), heights);
    bool placed = false;
    for (double z : heights) {
      const Vec3 o{x, y, z};
      bool clear = true;
      for (std::uint32_t t : near) {
        if (touches(mesh, mesh.triangles[t], o)) {
          clear = false;
          break;
        }
      }
      if (!clear) continue;
      refs[c] = CellReference{o, winding_at(mesh, crossings, o)};
      placed = true;
      break;
    }
    if (!placed) return false;
  }
  return true;
}

// The first trial line of the column for which every cell finds a
// reference point.  A line fails only by lying inside a vertical triangle.
void column_references(const Mesh& mesh, const std::vector<std::uint32_t>& tris,
                       const std::vector<std::vector<std::uint32_t>>& cell_tris,
                       const Grid& grid, int ix, int iy, std::vector<CellReference>& refs) {
  constexpr int kTrials = 1024;
  for (int j = 0; j < kTrials; ++j) {
    const double x = grid.at(0, ix) + (grid.at(0, ix + 1) - grid.at(0, ix)) *
                                          trial_fraction(j, 0.6180339887498949);
    const double y = grid.at(1, iy) + (grid.at(1, iy + 1) - grid.at(1, iy)) *
                                          trial_fraction(j, 0.7548776662466927);
    if (column_line_references(mesh, tris, cell_tris, grid, ix, iy, x, y, refs)) return;
  }
  throw std::runtime_error("every trial line of a grid column runs inside a vertical triangle");
}

// The signed piece of triangle t in a cell with reference point o: the cell
// beyond t's plane (seen from o) and inside the three planes through o and
// t's edges.
void triangle_piece(const Mesh& mesh, const Triangle& t, const Bounds& cell, Vec3 o, double eps,
                    detail::BoxScratch& work, PolyPool& out) {
  const Vec3 a = mesh.points[t.a], b = mesh.points[t.b], c = mesh.points[t.c];
  // o's side of the triangle's plane, exactly; o in the plane (and, by the
  // choice of o, off the triangle): no segment from o crosses it.
  const int sign = detail::sign_of(detail::orient3d(a, b, c, o));
  if (sign == 0) return;
  const Vec3 n = cross(b - a, c - a);
  const double n_len = std::sqrt(dot(n, n));
  if (!(n_len > 0.0)) return;
  const Vec3 toward = n * (sign / n_len);  // unit normal pointing to o's side
  Plane planes[4];
  planes[0] = detail::make_plane(toward, dot(toward, a));
  const Vec3 edge_from[3] = {a, b, c}, edge_to[3] = {b, c, a};
  // The plane through o and an edge, facing away from the opposite corner:
  // (from − o) × (to − o) · (opposite − o) is the same determinant for all
  // three edges, −orient3d(a, b, c, o), so `sign` orients each one exactly.
  for (int k = 0; k < 3; ++k) {
    Vec3 m = cross(edge_from[k] - o, edge_to[k] - o);
    const double m_len = std::sqrt(dot(m, m));
    if (!(m_len > 0.0)) return;
    m = m * (sign / m_len);
    planes[k + 1] = detail::make_plane(m, dot(m, o));
  }
  work.a.clear();
  work.a.append_cell(cell.lo, cell.hi, sign);
  const PolyPool* cur_pool = &work.a;
  Poly cur = work.a.polys[0];
  for (const Plane& p : planes) {
    PolyPool& next = cur_pool == &work.a ? work.b : work.a;
    next.clear();
    const detail::Side side = detail::split(*cur_pool, cur, p, eps, &next, nullptr, work.split, false);
    if (side == detail::Side::inside) continue;  // this plane misses the rest
    if (side == detail::Side::outside || next.polys.empty()) return;
    cur_pool = &next;
    cur = next.polys[0];
  }
  out.append(*cur_pool, cur);
}

std::shared_ptr<PieceSet> decompose(const Mesh& mesh, double eps, int g, Bounds box) {
  auto set = std::make_shared<PieceSet>();
  set->eps = eps;
  auto block = std::make_shared<PieceBlock>();
  Grid grid{g, box.lo, box.hi};
  const int cells = g * g * g;
  std::vector<std::vector<std::uint32_t>> cell_tris(cells), column_tris(g * g);
  for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
    const Triangle& tri = mesh.triangles[t];
    const Vec3 p[3] = {mesh.points[tri.a], mesh.points[tri.b], mesh.points[tri.c]};
    int k0[3], k1[3];
    for (int axis = 0; axis < 3; ++axis) {
      double lo = detail::coord(p[0], axis), hi = lo;
      for (int v = 1; v < 3; ++v) {
        lo = std::fmin(lo, detail::coord(p[v], axis));
        hi = std::fmax(hi, detail::coord(p[v], axis));
      }
      grid.range(axis, lo, hi, k0[axis], k1[axis]);
    }
    for (int ix = k0[0]; ix <= k1[0]; ++ix) {
      for (int iy = k0[1]; iy <= k1[1]; ++iy) {
        column_tris[ix * g + iy].push_back(t);
        for (int iz = k0[2]; iz <= k1[2]; ++iz) cell_tris[grid.index(ix, iy, iz)].push_back(t);
      }
    }
  }
  std::vector<CellReference> refs(cells);
  for (int ix = 0; ix < g; ++ix) {
    for (int iy = 0; iy < g; ++iy) {
      column_references(mesh, column_tris[ix * g + iy], cell_tris, grid, ix, iy, refs);
    }
  }
  // Reserved once from the number of (cell, triangle) pairs: growing by
  // copies would touch every page twice.
  std::size_t pairs = static_cast<std::size_t>(cells);
  for (const auto& list : cell_tris) pairs += list.size();
  block->pool.polys.reserve(pairs);
  block->pool.verts.reserve(10 * pairs);
  block->pool.face_size.reserve(8 * pairs);
  block->pool.index.reserve(40 * pairs);
  detail::BoxScratch work;
  for (int ix = 0; ix < g; ++ix) {
    for (int iy = 0; iy < g; ++iy) {
      for (int iz = 0; iz < g; ++iz) {
        const int c = grid.index(ix, iy, iz);
        const Bounds cell = grid.cell(ix, iy, iz);
        PieceGroup group{static_cast<std::uint32_t>(block->pool.size()), 0, cell, 0.0};
        if (refs[c].winding != 0) block->pool.append_cell(cell.lo, cell.hi, refs[c].winding);
        for (std::uint32_t t : cell_tris[c]) {
          triangle_piece(mesh, mesh.triangles[t], cell, refs[c].o, eps, work, block->pool);
        }
        group.end = static_cast<std::uint32_t>(block->pool.size());
        if (group.end > group.begin) block->groups.push_back(group);
      }
    }
  }
  detail::sum_groups(*block);
  if (!block->groups.empty()) {
    set->runs.push_back(PieceSet::Run{block, 0, static_cast<std::uint32_t>(block->groups.size())});
  }
  return set;
}

}  // namespace

std::shared_ptr<const Shape> build_shape(const float* vertices, std::size_t n_vertices,
                                         const std::uint32_t* faces, std::size_t n_faces) {
  Mesh mesh;
  if (n_faces > 0 && (faces == nullptr || (n_vertices > 0 && vertices == nullptr))) return nullptr;
  if (!read_mesh(vertices, n_vertices, faces, n_faces, mesh)) return nullptr;
  // An inside-out surface encloses its solid with negative orientation.
  if (signed_volume(mesh) < 0.0) {
    for (Triangle& t : mesh.triangles) std::swap(t.b, t.c);
  }
  auto shape = std::make_shared<Shape>();
  Bounds box;
  bool any = false;
  for (const Triangle& t : mesh.triangles) {
    for (std::uint32_t v : {t.a, t.b, t.c}) {
      const Vec3 p = mesh.points[v];
      if (!any) box = Bounds{p, p}, any = true;
      box.lo = Vec3{std::fmin(box.lo.x, p.x), std::fmin(box.lo.y, p.y), std::fmin(box.lo.z, p.z)};
      box.hi = Vec3{std::fmax(box.hi.x, p.x), std::fmax(box.hi.y, p.y), std::fmax(box.hi.z, p.z)};
    }
  }
  const Vec3 span = box.hi - box.lo;
  // The snap distance: far above the rounding of computed points, and
  // never more than a millionth of the shape's thinnest extent, so that a
  // shape much longer than wide keeps its cross-section.
  const double thinnest = std::fmin(span.x, std::fmin(span.y, span.z));
  shape->eps = std::fmin(1e-12 * std::sqrt(dot(span, span)), 1e-6 * thinnest);
  if (!any || !(span.x > 0.0 && span.y > 0.0 && span.z > 0.0)) {
    // No triangles, or a flat surface: it encloses nothing.
    auto empty = std::make_shared<PieceSet>();
    empty->eps = shape->eps;
    shape->pieces = empty;
    return shape;
  }
  shape->grid = grid_size(mesh.triangles.size());
  auto pieces = decompose(mesh, shape->eps, shape->grid, box);
  shape->volume = pieces_volume(*pieces);
  shape->pieces = pieces;
  return shape;
}

double shape_volume(const Shape& shape) { return shape.volume; }

std::shared_ptr<const PieceSet> shape_pieces(const Shape& shape) { return shape.pieces; }

}  // namespace kubox_volume
