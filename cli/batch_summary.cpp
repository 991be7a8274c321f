// The batch-summary command: counts, times and per-stage figures of a batch
// manifest and the pipeline statistics files it names.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include "cli/options.h"
#include "cli/pipeline_commands.h"
#include "cli/text_utils.h"
#include "quarn/common/json_read.h"
#include "quarn/common/paths.h"

namespace kubox_cli {
namespace {

using kubox_native::JsonValue;

// Running totals for one stage name across every statistics file read: number of entries, summed
// seconds and the largest single entry. The count is at least 1 for any stored stage, since
// scan_stages creates the entry and increments it in the same step.
struct StageSummary {
  std::uint64_t count = 0;
  double total_sec = 0.0;
  double max_sec = 0.0;
};

using CountMap = std::map<std::string, std::uint64_t>;

// Prints the counts as one JSON object in the map's key order, which is byte-wise. A comma goes
// before every pair but the first, and an empty map prints {}.
void print_count_map(const CountMap& counts) {
  std::cout << '{';
  bool first = true;
  for (const auto& [key, count] : counts) {
    if (!first) std::cout << ',';
    first = false;
    std::cout << '"' << json_escape(key) << "\":" << count;
  }
  std::cout << '}';
}

// Strips ASCII white space from both ends, e.g. "  {...}\r" gives "{...}". Text made only of white
// space gives an empty string.
std::string trim(const std::string& text) {
  const char* const space = " \t\n\r\v\f";
  const std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// Statistics files are read only when they are regular files: a manifest
// line must not make the summary read a device, a FIFO or a directory.
bool regular_file(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Adds the entries of the "stages" list of one pipeline statistics file.
// A file that is not JSON, or has no such list, adds nothing.
void scan_stages(const std::string& text, std::map<std::string, StageSummary>& stages, std::uint64_t& reuse_count) {
  const std::optional<JsonValue> document = kubox_native::parse_json(text);
  if (!document) return;
  const JsonValue* list = kubox_native::json_member(*document, "stages");
  if (list == nullptr || list->kind != JsonValue::Kind::array) return;
  for (const JsonValue& entry : list->items) {
    const std::string name = kubox_native::json_string_member(entry, "name", "");
    const double elapsed = kubox_native::json_number_member(entry, "elapsed_sec", 0.0);
    // An entry without a name is skipped even when it carries a time. A missing elapsed_sec counts
    // as 0 seconds.
    if (name.empty()) continue;
    StageSummary& stage = stages[name];
    ++stage.count;
    stage.total_sec += elapsed;
    if (elapsed > stage.max_sec) stage.max_sec = elapsed;
    // Counts stage entries, not records, whose name ends in "_reuse"; "_reuse" itself also counts.
    // The size test keeps the six-character comparison in range. Example: two files that each list
    // "tetra_reuse" add 2.
    if (name.size() > 5 && name.compare(name.size() - 6, 6, "_reuse") == 0) ++reuse_count;
  }
}

}  // namespace

// Reads the manifest as one JSON record per line and tallies counts and times per record. It
// merges the stage list of each record's statistics file and then prints one JSON object. Blank
// lines are not records, and a line that fails to parse still counts, with every field at its
// default.
void run_batch_summary_command(int argc, char** argv) {
  const std::string manifest = arg_value(argc, argv, "--manifest", "");
  if (manifest.empty()) throw std::runtime_error("batch-summary requires --manifest");
  std::ifstream in(manifest);
  if (!in) throw std::runtime_error("failed to open batch manifest: " + manifest);

  std::uint64_t records = 0, success = 0, failed = 0, missing_stats = 0, reuse_stage_count = 0;
  double total_elapsed = 0.0, max_elapsed = 0.0;
  std::string slowest_mesh;
  CountMap status_counts, execution_counts, category_counts;
  std::map<std::string, StageSummary> stages;

  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = trim(raw);
    if (line.empty()) continue;
    ++records;
    // A line that is not a JSON object reads as one without members.
    const JsonValue record = kubox_native::parse_json(line).value_or(JsonValue{});
    const auto text = [&record](const char* key, const char* default_value) {
      return kubox_native::json_string_member(record, key, default_value);
    };
    const std::string status = text("status", "unknown");
    const std::string mesh_id = text("mesh_id", "");
    const std::string execution = text("pipeline_execution", "unknown");
    std::string stats_path = text("stats_path", "");
    // The statistics file is looked up in order: stats_path, then native_pipeline_stats.json in
    // output_path, then in work_dir. When none of them is set the path stays empty and the record
    // counts as missing.
    if (stats_path.empty()) {
      const std::string output_path = text("output_path", "");
      if (!output_path.empty()) stats_path = kubox_native::path_join(output_path, "native_pipeline_stats.json");
    }
    if (stats_path.empty()) {
      const std::string work_dir = text("work_dir", "");
      if (!work_dir.empty()) stats_path = kubox_native::path_join(work_dir, "native_pipeline_stats.json");
    }
    const double elapsed = kubox_native::json_number_member(record, "elapsed_sec", 0.0);
    ++status_counts[status];
    ++execution_counts[execution];
    // Every status other than "success", including the default "unknown", counts as failed, so
    // success plus failed always equals records.
    if (status == "success") {
      ++success;
    } else {
      ++failed;
    }
    total_elapsed += elapsed;
    // The strict comparison keeps the first record on ties. When no record takes more than 0
    // seconds, slowest_mesh stays empty.
    if (elapsed > max_elapsed) {
      max_elapsed = elapsed;
      slowest_mesh = mesh_id;
    }
    std::string category = text("category", "");
    if (category.empty()) {
      // Without a category field, the category is the mesh id up to its first "__", e.g.
      // "shapenet_chair__a1" gives "shapenet_chair". An id without "__" adds to no category.
      const std::size_t cut = mesh_id.find("__");
      if (cut != std::string::npos) category = mesh_id.substr(0, cut);
    }
    if (!category.empty()) ++category_counts[category];
    // A regular file that is not JSON, or has no stages list, is not counted as missing; it simply
    // adds nothing.
    if (regular_file(stats_path)) {
      scan_stages(kubox_native::read_text(stats_path), stages, reuse_stage_count);
    } else {
      ++missing_stats;
    }
  }
  // Reaching the end of the file ends the loop normally; only a stream read error is reported.
  if (in.bad()) throw std::runtime_error("failed to read batch manifest: " + manifest);

  std::string slowest_total_name, slowest_single_name;
  double slowest_total = 0.0, slowest_single = 0.0;
  // Walks the stages in name order with strict comparisons, so on a tie the byte-wise first name
  // wins. With no stages, both names stay empty and both times stay 0.
  for (const auto& [name, stage] : stages) {
    if (stage.total_sec > slowest_total) {
      slowest_total = stage.total_sec;
      slowest_total_name = name;
    }
    if (stage.max_sec > slowest_single) {
      slowest_single = stage.max_sec;
      slowest_single_name = name;
    }
  }

  // The average divides by records and is guarded, so an empty manifest prints 0 instead of
  // dividing by zero.
  std::cout << "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"command\":\"batch-summary\",\"manifest\":\""
            << json_escape(manifest) << "\",\"records\":" << records << ",\"success\":" << success
            << ",\"failed\":" << failed << ",\"missing_stats\":" << missing_stats
            << ",\"reuse_stage_count\":" << reuse_stage_count << ",\"total_elapsed_sec\":" << format_double(total_elapsed)
            << ",\"average_elapsed_sec\":"
            << format_double(records == 0 ? 0.0 : total_elapsed / static_cast<double>(records))
            << ",\"max_elapsed_sec\":" << format_double(max_elapsed) << ",\"slowest_mesh\":\""
            << json_escape(slowest_mesh) << "\",\"slowest_stage_by_total\":{\"name\":\""
            << json_escape(slowest_total_name) << "\",\"elapsed_sec\":" << format_double(slowest_total)
            << "},\"slowest_stage_by_single\":{\"name\":\"" << json_escape(slowest_single_name)
            << "\",\"elapsed_sec\":" << format_double(slowest_single) << "},\"status_counts\":";
  print_count_map(status_counts);
  std::cout << ",\"pipeline_execution_counts\":";
  print_count_map(execution_counts);
  std::cout << ",\"category_counts\":";
  print_count_map(category_counts);
  std::cout << ",\"stages\":{";
  bool first = true;
  for (const auto& [name, stage] : stages) {
    if (!first) std::cout << ',';
    first = false;
    // This division cannot be by zero, since every stored stage has a count of at least 1.
    std::cout << '"' << json_escape(name) << "\":{\"count\":" << stage.count
              << ",\"total_sec\":" << format_double(stage.total_sec)
              << ",\"average_sec\":" << format_double(stage.total_sec / static_cast<double>(stage.count))
              << ",\"max_sec\":" << format_double(stage.max_sec) << '}';
  }
  std::cout << "}}\n";
}

}  // namespace kubox_cli
