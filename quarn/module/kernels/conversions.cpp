/*
 * Implements the stateless helpers behind the Python module: width checks, flatten and unflatten
 * for double and size_t rows, narrowing to float and uint32, conversion between byte and bool
 * masks, status and finiteness checks, overflow-checked sizing of action arrays, and a hex key
 * built from a double's bits. The flatten functions always check every row's width before copying.
 * A flattened array's length is therefore always rows × width, which the kernels rely on when they
 * receive only a row count.
 */
#include "quarn/module/kernels/conversions.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kubox_quarn {

namespace {

// Throws at the first row whose size differs. An empty row list passes, whatever the width.
template <class Rows>
void check_width(const Rows& rows, std::size_t width, const char* label) {
  for (const auto& row : rows) {
    if (row.size() != width) {
      throw std::runtime_error(std::string(label) + " rows must have width " +
                               std::to_string(width));
    }
  }
}

// Assumes the widths were already checked; the reserve is exact only under that assumption.
template <class T>
std::vector<T> flatten(const std::vector<std::vector<T>>& rows, std::size_t width) {
  std::vector<T> flat;
  flat.reserve(rows.size() * width);
  for (const auto& row : rows) {
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

// A width of 0 would never advance start, so it returns no rows instead. A trailing partial row is
// dropped: 13 values at width 6 give 2 rows, and the last value is ignored.
template <class T>
std::vector<std::vector<T>> unflatten(const std::vector<T>& flat, std::size_t width) {
  std::vector<std::vector<T>> rows;
  if (width == 0) {
    return rows;
  }
  rows.reserve(flat.size() / width);
  for (std::size_t start = 0; start + width <= flat.size(); start += width) {
    rows.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(start),
                      flat.begin() + static_cast<std::ptrdiff_t>(start + width));
  }
  return rows;
}

}  // namespace

// The size is computed in four checked steps with the GCC/Clang overflow builtins: 6S, then + 1,
// then × num_bbox, then × per_action. For example, n = 4, S = 2, per_action = 2 gives 12, 13, 52
// and finally 104.
std::size_t action_array_size(std::size_t num_bbox, std::size_t num_action_scale,
                              std::size_t per_action) {
  std::size_t per_bbox = 0;
  std::size_t count = 0;
  std::size_t size = 0;
  if (__builtin_mul_overflow(num_action_scale, std::size_t{6}, &per_bbox) ||
      __builtin_add_overflow(per_bbox, std::size_t{1}, &per_bbox) ||
      __builtin_mul_overflow(num_bbox, per_bbox, &count) ||
      __builtin_mul_overflow(count, per_action, &size)) {
    throw std::length_error("action array is too large");
  }
  return size;
}

// Kernels signal failure with 0; every nonzero status counts as success.
void require_status(int status, const char* message) {
  if (status == 0) {
    throw std::runtime_error(message);
  }
}

double finite_or_throw(double value, const char* message) {
  // The comparison is false for NaN as well as for both infinities.
  if (!(std::fabs(value) <= std::numeric_limits<double>::max())) {
    throw std::runtime_error(message);
  }
  return value;
}

void check_row_width(const DoubleRows& rows, std::size_t width, const char* label) {
  check_width(rows, width, label);
}

void check_row_width(const SizeRows& rows, std::size_t width, const char* label) {
  check_width(rows, width, label);
}

std::vector<double> flatten_double_rows(const DoubleRows& rows, std::size_t width,
                                        const char* label) {
  check_width(rows, width, label);
  return flatten(rows, width);
}

DoubleRows unflatten_double_rows(const std::vector<double>& flat, std::size_t width) {
  return unflatten(flat, width);
}

std::vector<std::size_t> flatten_size_t_rows(const SizeRows& rows, std::size_t width,
                                             const char* label) {
  check_width(rows, width, label);
  return flatten(rows, width);
}

SizeRows unflatten_size_t_rows(const std::vector<std::size_t>& flat, std::size_t width) {
  return unflatten(flat, width);
}

// Each coordinate is narrowed with static_cast in row order, after the width-3 check.
std::vector<float> flatten_vertices_float(const DoubleRows& vertices) {
  check_width(vertices, 3, "vertices");
  std::vector<float> flat;
  flat.reserve(vertices.size() * 3);
  for (const auto& row : vertices) {
    for (double value : row) {
      flat.push_back(static_cast<float>(value));
    }
  }
  return flat;
}

// The width loop finishes before any conversion starts, so a bad row width is reported even when
// an earlier row holds an index that is too large.
std::vector<std::uint32_t> flatten_faces_uint32(const SizeRows& faces) {
  for (const auto& row : faces) {
    if (row.size() != 3) {
      throw std::runtime_error("faces rows must have width 3");
    }
  }
  std::vector<std::uint32_t> flat;
  flat.reserve(faces.size() * 3);
  for (const auto& row : faces) {
    for (std::size_t index : row) {
      if (index > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("faces index does not fit in 32 bits");
      }
      flat.push_back(static_cast<std::uint32_t>(index));
    }
  }
  return flat;
}

// Widths are not checked here. An empty face list returns true, and with n_vertices = 0 any index
// at all returns false.
bool face_indices_in_range(const SizeRows& faces, std::size_t n_vertices) {
  for (const auto& row : faces) {
    for (std::size_t index : row) {
      if (index >= n_vertices) {
        return false;
      }
    }
  }
  return true;
}

std::vector<std::uint8_t> bool_mask_to_u8(const std::vector<bool>& mask) {
  std::vector<std::uint8_t> bytes(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) {
    bytes[i] = mask[i] ? 1 : 0;
  }
  return bytes;
}

std::vector<bool> u8_mask_to_bool(const std::vector<std::uint8_t>& mask) {
  std::vector<bool> flags(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) {
    flags[i] = mask[i] != 0;
  }
  return flags;
}

// memcpy reads the raw bit pattern, so keys compare bits and not values: 0.0 and -0.0 get
// different keys. The 17-byte buffer holds 16 hex digits plus snprintf's terminator, which is left
// out of the string.
std::string float_bits_key(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return std::string(text, 16);
}

}  // namespace kubox_quarn
