#include "cli/stage_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "tests/cli/test_support.h"

namespace kubox_cli {
namespace {

using kubox_cli_test::Args;
using kubox_cli_test::TempDir;
using kubox_cli_test::write_file;

TEST(LoadNumberArrayFile, ScansTheFirstArray) {
  TempDir dir;
  struct Case {
    std::string content;
    std::vector<double> numbers;
  };
  const Case cases[] = {
      {"{\"logits\": [0.5, -1, 2e-3]} trailing", {0.5, -1.0, 0.002}},
      {"[1,,2]", {1.0, 2.0}},
      {"[1 2]", {1.0, 2.0}},
      {"[ 1, 2, ]", {1.0, 2.0}},
      {"[]", {}},
      {"[\t0x10,\r\n-0]", {16.0, -0.0}},
  };
  for (const Case& c : cases) {
    write_file(dir.file("a.json"), c.content);
    EXPECT_EQ(load_number_array_file(dir.file("a.json")), c.numbers) << c.content;
  }
  EXPECT_TRUE(load_number_array_file("").empty());
  write_file(dir.file("a.json"), "[1e999]");
  EXPECT_TRUE(std::isinf(load_number_array_file(dir.file("a.json"))[0]));
}

TEST(LoadNumberArrayFile, Failures) {
  TempDir dir;
  const std::string path = dir.file("a.json");
  const std::pair<std::string, std::string> cases[] = {
      {"[[1,2],[3]]", "failed to parse JSON number array"},
      {"[1, 2", "unterminated JSON number array"},
      {"{\"a\": 1}", "expected JSON number array in: " + path},
      {"[1, x]", "failed to parse JSON number array"},
  };
  for (const auto& [content, message] : cases) {
    write_file(path, content);
    try {
      load_number_array_file(path);
      ADD_FAILURE() << content;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  try {
    load_number_array_file(dir.file("missing.json"));
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "failed to open file: " + dir.file("missing.json"));
  }
}

// The required paths are tested before any option is converted, and an
// option is converted before any file is read.
TEST(StageCommands, RequiredPathsThenConversions) {
  using Entry = void (*)(int, char**);
  struct Case {
    Entry entry;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {run_merge_command, {"merge", "--msh", "m", "--partitions", "p", "--final_k", "x"},
       "merge requires --msh, --partitions, and --output_segment"},
      {run_merge_command, {"merge", "--msh", "m", "--partitions", "p", "--output", "s", "--final_k", "-1"},
       "invalid count: -1"},
      {run_refine_command, {"refine", "--msh", "m", "--bbox_params", "", "--output_dir", "o"},
       "refine requires --msh, --bbox_params, and --output_dir"},
      {run_refine_command, {"refine", "--msh", "m", "--bbox_params", "b", "--output_dir", "o", "--max_step", "x"},
       "invalid count: x"},
      {run_mcts_command, {"mcts", "--msh", "m", "--bbox_params", "b"},
       "mcts requires --msh, --bbox_params, and --output_dir"},
      {run_mcts_command,
       {"mcts", "--msh", "m", "--bbox_params", "b", "--output_dir", "o", "--transposition_table_size", "big"},
       "invalid count: big"},
      {run_mcts_command, {"mcts", "--msh", "m", "--bbox_params", "b", "--output_dir", "o", "--gamma", "g"},
       "invalid number: g"},
      {run_refine_mcts_command, {"refine-mcts", "--msh", "m", "--bbox_params", "b", "--refine_output_dir", "r"},
       "refine-mcts requires --msh, --bbox_params, --refine_output_dir, and --mcts_output_dir"},
      {run_refine_mcts_command,
       {"refine-mcts", "--msh", "m", "--bbox_params", "b", "--refine_output_dir", "r", "--mcts_output_dir",
        "t", "--action_unit", "u"},
       "invalid number: u"},
  };
  for (const Case& c : cases) {
    Args args(c.args);
    try {
      c.entry(args.argc(), args.argv());
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kubox_cli
