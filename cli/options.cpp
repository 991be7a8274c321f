#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "cli/text_utils.h"

namespace kubox_cli {
namespace {

// Every option that the program's commands take without a value.  A name
// that is not listed here takes the next argument as its value.
constexpr std::string_view kFlagOptions[] = {
    // split-obj-parts
    "--split_on_usemtl",
    // merge
    "--tilted", "--no_tilted", "--only_nearby", "--all_pairs",
    // refine, mcts, refine-mcts
    "--no_stateful_union_cache", "--transposition_table", "--native_recenter",
    // run-pipeline and the tools it starts
    "--reuse_existing", "--coarsen", "--no_use_floodfill", "--use_general_wn",
    "--use_input_for_wn", "--no_manifold_surface", "--skip_simplify", "--coacd_pca",
    "--coacd_no_merge", "--coacd_no_decimate",
    // discover-meshes, run-batch
    "--require_bsp", "--append_manifest", "--fail_fast", "--batch_subprocess",
    "--resume_success", "--no_category_tetra_defaults",
};

}  // namespace

bool is_flag_option(const std::string& name) {
  for (const std::string_view flag : kFlagOptions) {
    if (name == flag) return true;
  }
  return false;
}

namespace {

bool is_option_name(const char* text) { return text[0] == '-' && text[1] == '-'; }

// Walks the option positions from 2 on: a flag takes one position, any
// other option name two (name and value); a word that is no option name
// (a stray value, such as one given to a flag) takes one.  `visit` gets
// the name's position and returns true to stop.
template <typename Visit>
void walk_options(int argc, char* const* argv, Visit visit) {
  int i = 2;
  while (i < argc) {
    if (!is_option_name(argv[i]) || is_flag_option(argv[i])) {
      if (visit(i)) return;
      ++i;
    } else {
      if (visit(i)) return;
      i += 2;
    }
  }
}

}  // namespace

std::string arg_value(int argc, char* const* argv, const std::string& name,
                      const std::string& default_value) {
  std::string value = default_value;
  walk_options(argc, argv, [&](int i) {
    if (name != argv[i] || is_flag_option(name) || i + 1 >= argc) return false;
    value = argv[i + 1];
    return true;
  });
  return value;
}

bool has_flag(int argc, char* const* argv, const std::string& name) {
  bool found = false;
  walk_options(argc, argv, [&](int i) {
    found = is_flag_option(argv[i]) && name == argv[i];
    return found;
  });
  return found;
}

double parse_real(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin) throw std::runtime_error("invalid number: " + text);
  if (errno == ERANGE) throw std::runtime_error("number out of range: " + text);
  return value;
}

std::uint64_t parse_count(const std::string& text) {
  std::size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  // strtoull would wrap "-1" to 2^64 - 1: a negative count is refused.
  if (pos < text.size() && text[pos] == '-') throw std::runtime_error("invalid count: " + text);
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin) throw std::runtime_error("invalid count: " + text);
  if (errno == ERANGE) throw std::runtime_error("count out of range: " + text);
  return static_cast<std::uint64_t>(value);
}

std::uint64_t resolve_thread_count(const std::string& text, std::uint64_t limit,
                                   std::uint64_t fallback) {
  std::uint64_t count = fallback;
  if (!text.empty()) {
    const std::string lowered = lowercase_copy(text);
    if (lowered == "auto" || lowered == "0") {
      const unsigned hardware = std::thread::hardware_concurrency();
      count = hardware == 0 ? 1 : hardware;
    } else {
      count = parse_count(text);
    }
  }
  if (count == 0) count = 1;
  if (limit != 0 && count > limit) return limit;
  return count;
}

}  // namespace kubox_cli
