// The unit cube [0, 1]^3 as module rows: 8 vertices (corner c has x = bit
// 2, y = bit 1, z = bit 0) and 12 outward triangles, and a few boxes.
#pragma once

#include <vector>

#include "quarn/module/kernels/conversions.h"

namespace module_fixture {

inline kubox_quarn::DoubleRows cube_vertices() {
  kubox_quarn::DoubleRows rows;
  for (int c = 0; c < 8; ++c) {
    rows.push_back({double((c >> 2) & 1), double((c >> 1) & 1), double(c & 1)});
  }
  return rows;
}

inline kubox_quarn::SizeRows cube_faces() {
  return {{0, 1, 3}, {0, 3, 2}, {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1},
          {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
}

inline const std::vector<double> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
inline const std::vector<double> kHalf = {0, 0, 0, 1, 1, 0.5};
inline const std::vector<double> kCorner = {0, 0, 0, 0.5, 0.5, 1};
inline const std::vector<double> kFlat = {0.2, 0.2, 0.5, 0.8, 0.8, 0.5};

inline kubox_quarn::DoubleRows identities(std::size_t n) {
  return kubox_quarn::DoubleRows(n, kIdentity);
}

}  // namespace module_fixture
