// Conversions and argument checks shared by every part of the Python
// module: Python rows become the flat arrays that the core kernels and the
// volume bridge take, flat results become rows again, and failed statuses
// or non-finite results become runtime errors with fixed messages.
//
// Rows arrive already converted by the binding layer (any Python sequence
// of sequences of numbers); these helpers only check widths and flatten.
// Nothing here touches Python objects (module/python/readers.h does), so
// the native parts of the module build and test without an interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kubox_quarn {

using DoubleRows = std::vector<std::vector<double>>;
using SizeRows = std::vector<std::vector<std::size_t>>;

// Empty arrays reach the kernels as null pointers: several kernels give a
// different answer (usually a refusal) for a null array than for a valid
// pointer with a zero count, and the module relies on that.
template <class T>
const T* data_or_null(const std::vector<T>& values) {
  return values.empty() ? nullptr : values.data();
}

template <class T>
T* data_or_null(std::vector<T>& values) {
  return values.empty() ? nullptr : values.data();
}

// Number of entries of an array holding per_action values for every action
// id of num_bbox boxes: num_bbox * (6 * num_action_scale + 1) * per_action.
// Throws std::length_error when that does not fit in a size_t: no such
// array can exist, and a wrapped size would make the kernel that fills it
// write past its end.
std::size_t action_array_size(std::size_t num_bbox, std::size_t num_action_scale,
                              std::size_t per_action = 1);

// Throws std::runtime_error(message) when status is 0.
void require_status(int status, const char* message);

// Returns value when it is finite, else throws std::runtime_error(message).
double finite_or_throw(double value, const char* message);

// Throws "<label> rows must have width <width>" at the first row whose
// length differs from width.
void check_row_width(const DoubleRows& rows, std::size_t width, const char* label);
void check_row_width(const SizeRows& rows, std::size_t width, const char* label);

std::vector<double> flatten_double_rows(const DoubleRows& rows, std::size_t width,
                                        const char* label);
DoubleRows unflatten_double_rows(const std::vector<double>& flat, std::size_t width);

std::vector<std::size_t> flatten_size_t_rows(const SizeRows& rows, std::size_t width,
                                             const char* label);
SizeRows unflatten_size_t_rows(const std::vector<std::size_t>& flat, std::size_t width);

// Vertex rows of 3 as single-precision floats (label "vertices").
std::vector<float> flatten_vertices_float(const DoubleRows& vertices);

// Face rows of 3 as 32-bit indices.  A row of another width throws
// "faces rows must have width 3"; an index that does not fit in 32 bits
// throws "faces index does not fit in 32 bits" instead of being narrowed.
std::vector<std::uint32_t> flatten_faces_uint32(const SizeRows& faces);

// True when every face index names one of the n_vertices vertices.
bool face_indices_in_range(const SizeRows& faces, std::size_t n_vertices);

std::vector<std::uint8_t> bool_mask_to_u8(const std::vector<bool>& mask);
std::vector<bool> u8_mask_to_bool(const std::vector<std::uint8_t>& mask);

// The IEEE-754 bits of value as 16 lowercase hexadecimal digits.
std::string float_bits_key(double value);

}  // namespace kubox_quarn
