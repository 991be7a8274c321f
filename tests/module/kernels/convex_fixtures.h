// Small shapes shared by the convex-kernel tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kubox_quarn_test {

// The cube [x0, x0 + s]^3 as 8 corner rows, corner c taking the maximum
// on x for bit 2, on y for bit 1 and on z for bit 0.
inline std::vector<std::vector<double>> cube_vertices(double x0 = 0.0, double s = 1.0) {
    std::vector<std::vector<double>> rows;
    for (int c = 0; c < 8; ++c) {
        rows.push_back({x0 + ((c & 4) ? s : 0.0), x0 + ((c & 2) ? s : 0.0),
                        x0 + ((c & 1) ? s : 0.0)});
    }
    return rows;
}

// The same cube split into 6 tetrahedra around the diagonal 0-7.
inline std::vector<std::vector<std::uint64_t>> cube_voxels() {
    return {{0, 4, 6, 7}, {0, 6, 2, 7}, {0, 2, 3, 7},
            {0, 3, 1, 7}, {0, 1, 5, 7}, {0, 5, 4, 7}};
}

inline std::vector<double> identity_rotation() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

}  // namespace kubox_quarn_test
