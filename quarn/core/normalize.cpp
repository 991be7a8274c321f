// Vertex normalisation: centre a vertex array and scale it to a chosen size,
// with statistics of the vertices before and after.
#include "quarn/kubox_native_core.h"

#include <cmath>

namespace {

double distance_from(const double* v, const double* centre) {
  const double dx = v[0] - centre[0];
  const double dy = v[1] - centre[1];
  const double dz = v[2] - centre[2];
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// One statistics block: count, bbox min/max/extent, diagonal, bbox centre
// and the largest distance from the bbox centre.  Requires n >= 1.
void fill_vertex_stats(const double* vertices, size_t n_vertices, double* out_stats) {
  double min_v[3] = {vertices[0], vertices[1], vertices[2]};
  double max_v[3] = {vertices[0], vertices[1], vertices[2]};
  for (size_t i = 1; i < n_vertices; ++i) {
    const double* v = vertices + 3 * i;
    for (int a = 0; a < 3; ++a) {
      if (v[a] < min_v[a]) min_v[a] = v[a];
      if (v[a] > max_v[a]) max_v[a] = v[a];
    }
  }
  double extent[3];
  double centre[3];
  for (int a = 0; a < 3; ++a) {
    extent[a] = max_v[a] - min_v[a];
    centre[a] = (max_v[a] + min_v[a]) * 0.5;
  }
  const double diagonal =
      std::sqrt((extent[0] * extent[0] + extent[1] * extent[1]) + extent[2] * extent[2]);
  double radius = 0.0;
  for (size_t i = 0; i < n_vertices; ++i) {
    const double d = distance_from(vertices + 3 * i, centre);
    if (d > radius) radius = d;
  }
  out_stats[0] = static_cast<double>(n_vertices);
  for (int a = 0; a < 3; ++a) {
    out_stats[1 + a] = min_v[a];
    out_stats[4 + a] = max_v[a];
    out_stats[7 + a] = extent[a];
    out_stats[11 + a] = centre[a];
  }
  out_stats[10] = diagonal;
  out_stats[14] = radius;
}

bool all_finite(const double* values, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" {

int kubox_native_normalize_vertices(const double* vertices, size_t n_vertices, int mode,
                                    int center_mode, double target, double* out_vertices,
                                    double* out_stats) {
  if (vertices == nullptr || out_vertices == nullptr || out_stats == nullptr || n_vertices == 0) {
    return 0;
  }
  fill_vertex_stats(vertices, n_vertices, out_stats);
  // A NaN or infinite coordinate would otherwise pass through to NaN output.
  if (!all_finite(vertices, 3 * n_vertices)) return 0;

  double centre[3];
  if (center_mode == 1) {
    double sum[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < n_vertices; ++i) {
      for (int a = 0; a < 3; ++a) sum[a] += vertices[3 * i + a];
    }
    for (int a = 0; a < 3; ++a) centre[a] = sum[a] / static_cast<double>(n_vertices);
  } else if (center_mode == 0) {
    for (int a = 0; a < 3; ++a) centre[a] = out_stats[11 + a];
  } else {
    return 0;
  }

  double denominator = 0.0;
  if (mode == 0) {
    denominator = out_stats[10];
  } else if (mode == 1) {
    denominator = out_stats[7];
    if (out_stats[8] > denominator) denominator = out_stats[8];
    if (out_stats[9] > denominator) denominator = out_stats[9];
  } else if (mode == 2) {
    for (size_t i = 0; i < n_vertices; ++i) {
      const double d = distance_from(vertices + 3 * i, centre);
      if (d > denominator) denominator = d;
    }
  } else {
    return 0;
  }
  if (!(denominator > 0.0)) return 0;

  const double scale = target / denominator;
  // A NaN or infinite target, or coordinates so large that centring them
  // overflows, would write NaN or infinity over the caller's vertices:
  // refuse before anything is written.
  for (size_t i = 0; i < 3 * n_vertices; ++i) {
    if (!std::isfinite((vertices[i] - centre[i % 3]) * scale)) return 0;
  }
  for (size_t i = 0; i < 3 * n_vertices; ++i) {
    out_vertices[i] = (vertices[i] - centre[i % 3]) * scale;
  }
  for (int a = 0; a < 3; ++a) out_stats[15 + a] = centre[a];
  out_stats[18] = scale;
  fill_vertex_stats(out_vertices, n_vertices, out_stats + 19);
  return 1;
}

}  // extern "C"
