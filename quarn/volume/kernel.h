// Exact volumes of a closed triangle-mesh solid minus a union of oriented
// boxes.  The solid is held as a signed decomposition into small convex
// pieces; every question the volume bridge asks is answered by clipping
// those pieces against convex boxes.
//
// The solid of a mesh is the region of non-zero winding number, counted
// with multiplicity: a self-intersecting surface whose parts overlap counts
// the overlap once per layer (winding number 2 adds the volume twice), and
// regions of negative winding subtract.  For a closed, consistently oriented
// surface without self-intersections this is the ordinary enclosed volume.
//
// Everything is deterministic: pieces are kept in a fixed order and summed
// in that order on one thread, so the same inputs give the same bits.
//
// This header is the contract between the kernel and the bridge.  The
// kernel may add faster entry points; the ones below keep their meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kubox_volume {

// Most planes a box can hold: a parallelepiped has 6, the convex hull of 8
// points at most 2·8 − 4 = 12 (every face a triangle).
inline constexpr int kMaxBoxPlanes = 12;

// A convex box: a parallelepiped (or the convex hull of 8 corners) given by
// its planes and corners.  An empty box (zero volume, non-finite input)
// covers nothing.
struct ConvexBox {
  // Outward unit normals n and offsets d: the box is { p : n·p <= d } for
  // the first plane_count planes (6 for a parallelepiped).
  double normal[kMaxBoxPlanes][3] = {};
  double offset[kMaxBoxPlanes] = {};
  int plane_count = 0;
  double corner[8][3] = {};
  double aabb_min[3] = {};
  double aabb_max[3] = {};
  bool empty = true;
  // Set by box_from_bounds for finite input (also when the box is empty):
  // the bounds and rotation it was built from, so that moves of one face
  // can be scored in the box's own frame.
  bool has_frame = false;
  double frame_bounds[6] = {};
  double frame_rotation[9] = {};
};

// The box with bounds (min x, min y, min z, max x, max y, max z) along the
// rows of the row-major rotation (local = R·world), built in double.  Empty
// unless every maximum exceeds its minimum and every value is finite.
ConvexBox box_from_bounds(const double* bounds, const double* rotation);

// The convex hull of 8 corners (24 floats, corner c takes the maximum on
// local x when bit 2 is set, on y for bit 1, on z for bit 0), decided by
// exact orientation tests: any 8 points give their true hull, one plane per
// face.  Empty when the hull has zero volume (all points in one plane) or a
// corner is not finite.
ConvexBox box_from_corners(const float* corners);

// The axis-aligned box from lo to hi; empty unless hi > lo on every axis.
ConvexBox axis_box(const double* lo, const double* hi);

// The shape: a validated solid as signed convex pieces.  Immutable once
// built, so one shape may be shared by several states.
class Shape;

// Builds a shape from a triangle mesh (3 floats per vertex, 3 uint32 per
// triangle).  Returns null when the mesh is refused: an index out of range,
// a referenced vertex that is not finite, or an edge not used equally often
// in both directions (open or inconsistently oriented surface).  Triangles
// that repeat an index are ignored; no triangles at all is the empty solid.
// A closed mesh with negative signed volume is taken inside out.  Every
// accepted mesh with finite coordinates is decomposed (its side tests are
// exact).  Like every function here it may throw std::bad_alloc; in
// principle also std::runtime_error, should 1024 trial lines of one grid
// column each run inside a vertical triangle.
std::shared_ptr<const Shape> build_shape(const float* vertices, std::size_t n_vertices,
                                         const std::uint32_t* faces, std::size_t n_faces);

double shape_volume(const Shape& shape);

// A set of signed convex pieces: what is left of a shape after some boxes
// were subtracted in index order.  Immutable once built.
class PieceSet;

// The shape's own pieces.
std::shared_ptr<const PieceSet> shape_pieces(const Shape& shape);

// pieces \ box, by the same sequential routine residual_volume uses, so
// that subtracting boxes one call at a time gives the same bits as
// residual_volume over the whole list.
std::shared_ptr<const PieceSet> subtract_box(const PieceSet& pieces, const ConvexBox& box);

// Volume of the pieces, never below 0.
double pieces_volume(const PieceSet& pieces);

// vol(pieces \ (b0 ∪ b1 ∪ ...)) without keeping the intermediate sets;
// equals pieces_volume of the chained subtract_box calls bit for bit.
double residual_volume(const PieceSet& pieces, std::span<const ConvexBox> boxes);

// One pass of a shape against a box set: every piece is split by the boxes
// and labelled uncovered (U0), covered by box j alone (X_j) or covered
// twice or more (dropped).  Empty boxes take part as covering nothing.
// face_move_residual keeps per-face piece lists inside the arrangement as
// it goes (the answers never depend on them): use one arrangement from one
// thread at a time.
class Arrangement;

std::shared_ptr<const Arrangement> arrange(const Shape& shape, std::span<const ConvexBox> boxes);

// vol(U0): the residual of the whole box set.
double uncovered_volume(const Arrangement& arrangement);

// vol((U0 ∪ X_i) \ candidate): the residual when box i is replaced by the
// candidate and every other box stays.  i < number of boxes arranged.
double replacement_residual(const Arrangement& arrangement, std::size_t i,
                            const ConvexBox& candidate);

// The residual when bound `bound` (0..5: min x, y, z, max x, y, z) of box i
// is set to `value` and the box keeps its rotation: box i must have been
// built by box_from_bounds from finite values (has_frame; it may be empty).  Only the slab between the old and
// the new face is measured: vol(U0 ∩ slab) when the box grows,
// vol(X_i ∩ slab) when it shrinks.  Equals replacement_residual of
// box_from_bounds(moved bounds, rotation) up to rounding; an invalid moved
// box gives vol(U0 ∪ X_i).
double face_move_residual(const Arrangement& arrangement, std::size_t i, int bound, double value);

// vol(shape \ (b0 ∪ b1 ∪ ...)), empty boxes skipped, boxes subtracted in
// index order; never below 0.
double residual_volume(const Shape& shape, std::span<const ConvexBox> boxes);

// vol(shape ∩ box), never below 0.
double intersection_volume(const Shape& shape, const ConvexBox& box);

}  // namespace kubox_volume
