// Mesh discovery over a data root (data root / category / model / files) and
// the mesh list TSV that carries batch rows between runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kubox_cli {

struct BatchMeshRow {
  std::string mesh_id;
  std::string input;
  std::string bsp_obj;
};

struct MeshDiscovery {
  std::vector<BatchMeshRow> rows;
  std::map<std::string, std::uint64_t> category_counts;
  std::uint64_t skipped_missing_bsp = 0;
};

// Full paths of the subdirectories of dir (hidden entries skipped, links
// followed), sorted byte-wise.  Throws "failed to open directory: " + dir.
std::vector<std::string> list_subdirectories(const std::string& dir);

MeshDiscovery discover_mesh_rows_from_data_root(const std::string& data_root, const std::string& model_name,
                                                const std::string& bsp_name,
                                                const std::vector<std::string>& categories,
                                                std::uint64_t limit_per_category, bool require_bsp);

// One row a line: mesh_id TAB input [TAB bsp_obj].  Written through a
// temporary file, so an earlier list is never left half-written; a pipe or
// device is written in place.  A row that would not read back as written
// is refused.
void write_mesh_rows_tsv(const std::string& path, const std::vector<BatchMeshRow>& rows);

// Rows of a mesh list (TAB separated, or comma separated on a line without
// a TAB; blank lines and '#' comments skipped).
std::vector<BatchMeshRow> load_mesh_list(const std::string& path);

// Empty when the mesh id can name a work directory under the output root;
// otherwise the reason it cannot.
std::string mesh_id_problem(const std::string& mesh_id);

}  // namespace kubox_cli
