// Option handling shared by every command of kubox-quarn-native.
//
// The command line is argv[0] (program), argv[1] (command word), then the
// command's options from position 2 on.  Options are either valued (the
// name, then its value as the next argument) or flags (the name alone).
// Positions are walked from 2 on, so a value is never mistaken for an
// option name or a flag: `--mesh_id --reuse_existing` gives --mesh_id the
// value "--reuse_existing" and does not set the flag.  A word at an option
// position that does not begin with "--" is skipped on its own.
#pragma once

#include <cstdint>
#include <string>

namespace kubox_cli {

// True for the names that the program's commands use as flags (options
// without a value).  Every other name is taken to carry a value, so a new
// flag must be added to the list in options.cpp.
bool is_flag_option(const std::string& name);

// Value of the first occurrence of the valued option `name` at an option
// position, or `default_value` when it is absent or has no value after it.
std::string arg_value(int argc, char* const* argv, const std::string& name,
                      const std::string& default_value = "");

// True when the flag `name` appears at an option position.
bool has_flag(int argc, char* const* argv, const std::string& name);

// Real option value: leading white space skipped, the longest floating
// prefix taken (decimal, hexadecimal, inf, nan), trailing text ignored.
// Throws "invalid number: " + text or "number out of range: " + text.
double parse_real(const std::string& text);

// Unsigned count in base 10 with the same prefix rules.  A minus sign is
// refused rather than wrapped.  Throws "invalid count: " + text or
// "count out of range: " + text.
std::uint64_t parse_count(const std::string& text);

// Worker count from an option text: empty gives `fallback`; "auto" (any
// letter case) or "0" gives the hardware thread count; otherwise the count
// conversion of the text.  A result of 0 becomes 1; a non-zero `limit`
// caps the result.
std::uint64_t resolve_thread_count(const std::string& text, std::uint64_t limit,
                                   std::uint64_t fallback);

}  // namespace kubox_cli
