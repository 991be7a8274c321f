/*
 * Makes command-line paths absolute against this process's current directory. A program name is
 * resolved only when it contains a slash, so bare names still go through the PATH search.
 */
#include "cli/tool_paths.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kubox_cli {

std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error || current.empty()) {
    throw std::runtime_error("cannot resolve relative path, the current directory is not available: " + path);
  }
  std::string relative = path;
  while (relative.size() > 2 && relative.compare(0, 2, "./") == 0) relative.erase(0, 2);
  // A lone "." becomes the current directory itself, with no trailing separator added.
  if (relative == ".") return current.string();
  std::string result = current.string();
  if (result.back() != '/') result += '/';
  return result + relative;
}

std::string tool_program_path(const std::string& program) {
  return program.find('/') == std::string::npos ? program : absolute_path(program);
}

}  // namespace kubox_cli
