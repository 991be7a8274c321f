/*
 * Defines the four pipeline and batch command entry points dispatched from main; each ignores its
 * arguments and throws std::runtime_error naming its command, so the caller gets an exception
 * instead of a result.
 */
#include "cli/pipeline_commands.h"

#include <stdexcept>

namespace kubox_cli {

void run_pipeline_command(int, char**, const std::string&) {
  throw std::runtime_error("run-pipeline is not built yet");
}
void run_discover_meshes_command(int, char**) {
  throw std::runtime_error("discover-meshes is not built yet");
}
void run_batch_command(int, char**, const std::string&) {
  throw std::runtime_error("run-batch is not built yet");
}
void run_batch_summary_command(int, char**) {
  throw std::runtime_error("batch-summary is not built yet");
}

}  // namespace kubox_cli
