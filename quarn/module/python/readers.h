// Readers of optional values from Python objects: attributes of option
// objects and items of context dictionaries, with defaults.
#pragma once

#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

namespace kubox_quarn {

// Optional values of Python option objects: the attribute converted when
// the object has it, else the default.  A present None is converted like
// any other value (it fails for numbers, reads false, reads "None").
double attr_double_py(const pybind11::handle& object, const char* name, double fallback);
std::size_t attr_size_py(const pybind11::handle& object, const char* name, std::size_t fallback);
bool attr_bool_py(const pybind11::handle& object, const char* name, bool fallback);
std::string attr_string_py(const pybind11::handle& object, const char* name,
                           const std::string& fallback);

// The item stored under key, or None when the dictionary lacks the key.
pybind11::object dict_get_object(const pybind11::dict& dict, const std::string& key);

// Not None and true by Python's truth test.
bool object_truthy(const pybind11::handle& object);

// The item converted to double when present and truthy, else the default.
double context_double_or(const pybind11::dict& context, const std::string& key, double fallback);

}  // namespace kubox_quarn
