// The normalize command: centre and scale the vertices of an OBJ file.
#pragma once

#include <string>

namespace kubox_cli {

// Reads input_path, normalises its vertices and writes output_path (which
// may be input_path itself) with every other line unchanged; prints the
// statistics line on standard output.  The output is replaced atomically and
// is never touched when anything fails.
void normalize_obj(const std::string& input_path, const std::string& output_path,
                   const std::string& mode, const std::string& center, double target);

// The statistics line for the 34 statistics of the normalisation kernel.
std::string normalize_stats_json(const double stats[34]);

}  // namespace kubox_cli
