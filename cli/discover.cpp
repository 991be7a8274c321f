/*
 * Finds meshes in a data root laid out as category/model directories, writes them as a
 * tab-separated mesh list, reads such lists back and checks mesh ids. list_subdirectories returns
 * sorted directory listings, and discover_mesh_rows_from_data_root walks them two levels deep,
 * naming each mesh category__model. write_mesh_rows_tsv checks every row against the rules
 * load_mesh_list applies when reading, so a written list reads back as the same rows.
 * run_discover_meshes_command chains discovery and writing and prints one JSON line of counts.
 */
#include "cli/discover.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"
#include "cli/pipeline_commands.h"
#include "cli/text_utils.h"
#include "quarn/common/atomic_file.h"
#include "quarn/common/paths.h"

namespace kubox_cli {
namespace {

// Owns an open directory stream and closes it when the scope ends, including when path_join or
// push_back throws during the listing.
struct DirectoryHandle {
  DIR* dir = nullptr;
  ~DirectoryHandle() {
    if (dir != nullptr) closedir(dir);
  }
};

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Splits at the last forward or back slash, e.g. "data/chair/a1" gives "a1". A path that ends in a
// separator gives an empty string.
std::string last_component(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string trim(const std::string& text) {
  const char* const space = " \t\n\r\v\f";
  const std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  const std::size_t end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// True when path names an existing file that is no regular file (a pipe,
// a device).  Such a target is written in place: replacing it through a
// temporary file would replace the pipe or device itself.
bool is_special_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// Opens without O_CREAT, so it only serves paths that already exist. It loops over partial writes,
// retries writes interrupted by a signal and treats a zero-byte write as failure. The descriptor
// is closed on every path, and a failed close also counts as failure.
bool write_in_place(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Names starting with '.' are skipped, which covers "." and "..". stat follows links, and sorting
// makes the result independent of readdir order.
std::vector<std::string> list_subdirectories(const std::string& dir) {
  DirectoryHandle handle;
  handle.dir = opendir(dir.c_str());
  if (handle.dir == nullptr) throw std::runtime_error("failed to open directory: " + dir);
  std::vector<std::string> paths;
  while (const dirent* entry = readdir(handle.dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string path = kubox_native::path_join(dir, name);
    if (is_directory(path)) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

MeshDiscovery discover_mesh_rows_from_data_root(const std::string& data_root, const std::string& model_name,
                                                const std::string& bsp_name,
                                                const std::vector<std::string>& categories,
                                                std::uint64_t limit_per_category, bool require_bsp) {
  if (data_root.empty() || !is_directory(data_root)) {
    throw std::runtime_error("discover-meshes data root does not exist: " + data_root);
  }
  MeshDiscovery discovery;
  for (const std::string& category_path : list_subdirectories(data_root)) {
    const std::string category = last_component(category_path);
    // An empty category list keeps every category.
    if (!categories.empty() && std::find(categories.begin(), categories.end(), category) == categories.end()) {
      continue;
    }
    for (const std::string& model_path : list_subdirectories(category_path)) {
      // The limit is checked before each model directory, against the rows already accepted for
      // this category; 0 means no limit. Example: with a limit of 2, once two rows exist the next
      // model directory ends the category, while models skipped for a missing file do not use up
      // the limit.
      const auto counted = discovery.category_counts.find(category);
      if (counted != discovery.category_counts.end() && limit_per_category != 0 &&
          counted->second >= limit_per_category) {
        break;
      }
      const std::string model_file = kubox_native::path_join(model_path, model_name);
      // A model directory without the model file is skipped silently and is not counted in
      // skipped_missing_bsp.
      if (!file_exists(model_file)) continue;
      const std::string bsp_file = kubox_native::path_join(model_path, bsp_name);
      const bool has_bsp = file_exists(bsp_file);
      if (require_bsp && !has_bsp) {
        ++discovery.skipped_missing_bsp;
        continue;
      }
      // Example: category "shapenet_chair" and model directory "a1" give mesh id
      // "shapenet_chair__a1". bsp_obj stays empty when the file is absent.
      discovery.rows.push_back({category + "__" + last_component(model_path), model_file, has_bsp ? bsp_file : ""});
      ++discovery.category_counts[category];
    }
  }
  return discovery;
}

void write_mesh_rows_tsv(const std::string& path, const std::vector<BatchMeshRow>& rows) {
  // Fields are written as they are, so a field that the reader would split,
  // trim or skip (a name found on disk can hold anything) is refused: the
  // list must read back as the rows it was written from.
  for (const BatchMeshRow& row : rows) {
    for (const std::string* field : {&row.mesh_id, &row.input, &row.bsp_obj}) {
      if (field->find_first_of("\t\n") != std::string::npos || trim(*field) != *field) {
        throw std::runtime_error("mesh list field holds a tab, a line break or white space at an end: \"" +
                                 json_escape(*field) + "\"");
      }
    }
    // load_mesh_list skips lines whose trimmed text starts with '#' and rejects rows whose first
    // two fields are empty, so such rows are refused here.
    if (row.mesh_id.empty() || row.input.empty() || row.mesh_id[0] == '#') {
      throw std::runtime_error("mesh list row would not read back: \"" + json_escape(row.mesh_id) + "\"");
    }
  }
  // Every row has been checked before the parent directory is created or anything is written, so a
  // refused list changes nothing on disk.
  const std::string parent = parent_path(path);
  if (!parent.empty()) kubox_native::ensure_directories(parent);
  std::string text;
  for (const BatchMeshRow& row : rows) {
    // Each line holds at least one tab, so the loader splits it on tabs and any commas inside the
    // fields survive.
    text += row.mesh_id + '\t' + row.input;
    if (!row.bsp_obj.empty()) text += '\t' + row.bsp_obj;
    text += '\n';
  }
  const bool written = is_special_file(path)
                           ? write_in_place(path, text)
                           : kubox_files::write_file_atomically(path, [&](std::ostream& out) { out << text; });
  if (!written) throw std::runtime_error("failed to open mesh list output: " + path);
}

// Reads rows line by line. Each line picks its own separator and every field is trimmed. A third
// field becomes the optional bsp object, and fields after the third are ignored.
std::vector<BatchMeshRow> load_mesh_list(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("failed to open mesh list: " + path);
  std::vector<BatchMeshRow> rows;
  std::string line;
  std::uint64_t line_no = 0;
  while (std::getline(in, line)) {
    // line_no also counts blank and comment lines, so an error names the line as it stands in the
    // file.
    ++line_no;
    const std::string stripped = trim(line);
    if (stripped.empty() || stripped[0] == '#') continue;
    // Example: "a1,in.obj" splits on the comma, while "a,1\tin.obj" splits on the tab into "a,1"
    // and "in.obj".
    const char separator = line.find('\t') != std::string::npos ? '\t' : ',';
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (;;) {
      const std::size_t end = line.find(separator, begin);
      if (end == std::string::npos) {
        // A separator at the end of the line adds no empty field, so "a1\tin.obj\t" reads as two
        // fields and bsp_obj stays empty.
        if (begin < line.size()) fields.push_back(trim(line.substr(begin)));
        break;
      }
      fields.push_back(trim(line.substr(begin, end - begin)));
      begin = end + 1;
    }
    if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) {
      throw std::runtime_error("mesh list rows must be mesh_id<TAB>input[<TAB>bsp_obj] at line " +
                               std::to_string(line_no));
    }
    rows.push_back({fields[0], fields[1], fields.size() > 2 ? fields[2] : ""});
  }
  if (in.bad()) throw std::runtime_error("failed to read mesh list: " + path);
  // A file holding only blank or comment lines is an error rather than an empty batch.
  if (rows.empty()) throw std::runtime_error("mesh list is empty: " + path);
  return rows;
}

// The checks run in order and the first one that fails is returned, e.g. "a/b" gives the '/'
// message. Bytes 0x80 and above pass this check.
std::string mesh_id_problem(const std::string& mesh_id) {
  if (mesh_id.empty()) return "mesh id is empty";
  if (mesh_id == "." || mesh_id == "..") return "mesh id names a relative directory: " + mesh_id;
  if (mesh_id.find('/') != std::string::npos) return "mesh id contains '/': " + mesh_id;
  if (mesh_id[0] == '-') return "mesh id starts with '-': " + mesh_id;
  for (const char c : mesh_id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "mesh id contains a control character: " + mesh_id;
  }
  return "";
}

void run_discover_meshes_command(int argc, char** argv) {
  const std::string data_root = arg_value(argc, argv, "--data_root", "");
  const std::string output = arg_value(argc, argv, "--output", "");
  const std::string model_name = arg_value(argc, argv, "--model_name", "model.obj");
  const std::string bsp_name = arg_value(argc, argv, "--bsp_name", "bsp_seg.obj");
  const std::vector<std::string> categories = split_csv(arg_value(argc, argv, "--categories", ""));
  const std::uint64_t limit = parse_count(arg_value(argc, argv, "--limit_per_category", "0"));
  const bool require_bsp = has_flag(argc, argv, "--require_bsp");
  if (data_root.empty() || output.empty()) throw std::runtime_error("discover-meshes requires --data_root and --output");
  const MeshDiscovery discovery =
      discover_mesh_rows_from_data_root(data_root, model_name, bsp_name, categories, limit, require_bsp);
  write_mesh_rows_tsv(output, discovery.rows);
  std::cout << "{\"status\":\"success\",\"command\":\"discover-meshes\",\"data_root\":\"" << json_escape(data_root)
            << "\",\"output\":\"" << json_escape(output) << "\",\"mesh_count\":" << discovery.rows.size()
            << ",\"skipped_missing_bsp\":" << discovery.skipped_missing_bsp << ",\"categories\":{";
  bool first = true;
  // Only categories with at least one accepted row appear, in byte-wise order.
  for (const auto& [category, count] : discovery.category_counts) {
    if (!first) std::cout << ',';
    first = false;
    std::cout << '"' << json_escape(category) << "\":" << count;
  }
  std::cout << "}}\n";
}

}  // namespace kubox_cli
