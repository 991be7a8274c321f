/*
 * Tests the option handling behind the merge, refine, mcts and refine-mcts commands.
 * load_number_array_file reads the first JSON-style number array in a file, and the mcts configs
 * use it for prior and value logits. The command entry points check their required paths first,
 * then convert options, then read files. The *_config_from_args builders fill the engine's config
 * structures from defaults and flags. For refine-mcts they split one command line into a refine
 * config and an mcts config.
 */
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

// Text before the first '[' and after its closing ']' is ignored. Commas are optional: empty slots
// are skipped, a space separates numbers, and a trailing comma is allowed. Hexadecimal 0x10 reads
// as 16, and -0 is kept. An empty path gives an empty vector. 1e999 becomes infinity rather than
// an error.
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

// A nested array, a missing ']', no array at all, and a token that is not a number each fail with
// their own message. Only the no-array message names the file.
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
  // Each case calls an entry point directly through a function pointer, so its runtime_error can
  // be caught without starting a process.
  struct Case {
    Entry entry;
    std::vector<std::string> args;
    std::string message;
  };
  // merge reports the missing segment before it looks at --final_k x. Its second case shows that
  // --output supplies the segment. An empty --bbox_params counts as missing. Count options reject
  // -1 and words with "invalid count". Real-valued options such as --gamma and --action_unit
  // reject them with "invalid number".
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

// tilted and only_nearby both default to true. --tilted wins over --no_tilted in either order, and
// --only_nearby wins over --all_pairs. So each one is cleared only when its positive flag is
// absent. --merge_eps and --final_k are parsed along with any mix of flags.
TEST(StageOptions, MergeFlagsPrecedence) {
  struct Case {
    std::vector<std::string> flags;
    bool tilted;
    bool only_nearby;
  };
  const Case cases[] = {
      {{}, true, true},
      {{"--no_tilted"}, false, true},
      {{"--tilted", "--no_tilted"}, true, true},
      {{"--no_tilted", "--tilted"}, true, true},
      {{"--all_pairs"}, true, false},
      {{"--only_nearby", "--all_pairs"}, true, true},
      {{"--no_tilted", "--all_pairs"}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"merge", "--merge_eps", "0.5", "--final_k", "3"};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    Args args(words);
    const kubox_native::NativeMergeConfig config = merge_config_from_args(args.argc(), args.argv());
    EXPECT_EQ(config.tilted, c.tilted) << c.flags.size();
    EXPECT_EQ(config.only_nearby, c.only_nearby) << c.flags.size();
    EXPECT_EQ(config.merge_eps, 0.5);
    EXPECT_EQ(config.final_k, 3u);
  }
}

// refine defaults to 2000 steps, unit 0.01 and the union cache on. It ignores --mcts_iter and
// --transposition_table. mcts defaults to 3000 iterations, 150 steps and unit 0.02. It loads the
// prior file into action_prior_logits. A table size of 0 is accepted, and
// --no_stateful_union_cache turns the cache off.
TEST(StageOptions, RefineAndMctsDefaults) {
  Args refine_args({"refine", "--mcts_iter", "9", "--transposition_table"});
  const kubox_native::NativeSearchConfig refine =
      refine_config_from_args(refine_args.argc(), refine_args.argv());
  EXPECT_EQ(refine.max_step, 2000u);
  EXPECT_EQ(refine.action_unit, 0.01);
  EXPECT_EQ(refine.mcts_iter, 0u);               // not read by refine
  EXPECT_FALSE(refine.transposition_table);      // not read by refine
  EXPECT_TRUE(refine.stateful_union_cache);

  TempDir dir;
  write_file(dir.file("prior.json"), "{\"logits\": [0.5, -1, 2e-3]}");
  Args mcts_args({"mcts", "--prior_logits_file", dir.file("prior.json"), "--transposition_table",
                  "--transposition_table_size", "0", "--no_stateful_union_cache", "--volume_method",
                  "properties", "--seed", "12"});
  const kubox_native::NativeSearchConfig mcts = mcts_config_from_args(mcts_args.argc(), mcts_args.argv());
  EXPECT_EQ(mcts.mcts_iter, 3000u);
  EXPECT_EQ(mcts.max_step, 150u);
  EXPECT_EQ(mcts.action_unit, 0.02);
  EXPECT_EQ(mcts.action_prior_logits, (std::vector<double>{0.5, -1.0, 0.002}));
  EXPECT_TRUE(mcts.action_value_logits.empty());
  EXPECT_TRUE(mcts.transposition_table);
  EXPECT_EQ(mcts.transposition_table_size, 0u);
  EXPECT_FALSE(mcts.stateful_union_cache);
  EXPECT_EQ(mcts.volume_method, "properties");
  EXPECT_EQ(mcts.seed, 12u);
}

// For refine-mcts, refine takes --refine_max_step first, then --max_step, then 2000. mcts takes
// only --mcts_max_step, else 150. --action_unit sets both units unless --mcts_action_unit
// overrides it for mcts: 0.05 with 0.03 gives refine 0.05 and mcts 0.03. Only the --refine_*
// options reach the pipeline stage.
TEST(StageOptions, CombinedRunStepsAndUnits) {
  struct Case {
    std::vector<std::string> options;
    bool pipeline_stage;
    std::size_t refine_steps;
    double refine_unit;
    std::size_t mcts_steps;
    double mcts_unit;
  };
  const Case cases[] = {
      {{}, false, 2000, 0.01, 150, 0.02},
      {{"--action_unit", "0.05"}, false, 2000, 0.05, 150, 0.05},
      {{"--action_unit", "0.05", "--mcts_action_unit", "0.03"}, false, 2000, 0.05, 150, 0.03},
      {{"--max_step", "500"}, false, 500, 0.01, 150, 0.02},
      {{"--max_step", "500", "--refine_max_step", "700", "--mcts_max_step", "9"}, false, 700, 0.01, 9, 0.02},
      // The pipeline stage ignores --max_step and --action_unit.
      {{"--max_step", "500", "--action_unit", "0.05"}, true, 2000, 0.01, 150, 0.02},
      {{"--refine_max_step", "7", "--refine_action_unit", "0.5"}, true, 7, 0.5, 150, 0.02},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {c.pipeline_stage ? "run-pipeline" : "refine-mcts"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    Args args(words);
    const RefineMctsConfigs configs =
        refine_mcts_configs_from_args(args.argc(), args.argv(), c.pipeline_stage);
    EXPECT_EQ(configs.refine.max_step, c.refine_steps) << c.options.size();
    EXPECT_EQ(configs.refine.action_unit, c.refine_unit) << c.options.size();
    EXPECT_EQ(configs.mcts.max_step, c.mcts_steps) << c.options.size();
    EXPECT_EQ(configs.mcts.action_unit, c.mcts_unit) << c.options.size();
  }
}

// Search-only options, namely the transposition table, value logits, --exp_w (as exp_weight) and
// --mcts_iter, go to the mcts config alone. The refine config keeps the default values for these.
// --native_recenter, --num_action_scale and --volume_method reach both configs.
TEST(StageOptions, CombinedRunKeepsSearchSettingsOutOfTheRefine) {
  TempDir dir;
  write_file(dir.file("v.json"), "[1, 2]");
  Args args({"refine-mcts", "--transposition_table", "--value_logits_file", dir.file("v.json"), "--exp_w",
             "0.5", "--native_recenter", "--num_action_scale", "4", "--volume_method", "get_properties",
             "--mcts_iter", "11"});
  const RefineMctsConfigs configs = refine_mcts_configs_from_args(args.argc(), args.argv(), false);
  const kubox_native::NativeSearchConfig defaults;
  EXPECT_FALSE(configs.refine.transposition_table);
  EXPECT_TRUE(configs.refine.action_value_logits.empty());
  EXPECT_EQ(configs.refine.exp_weight, defaults.exp_weight);
  EXPECT_EQ(configs.refine.mcts_iter, 0u);
  EXPECT_TRUE(configs.mcts.transposition_table);
  EXPECT_EQ(configs.mcts.action_value_logits, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(configs.mcts.exp_weight, 0.5);
  EXPECT_EQ(configs.mcts.mcts_iter, 11u);
  for (const kubox_native::NativeSearchConfig* config : {&configs.refine, &configs.mcts}) {
    EXPECT_TRUE(config->native_recenter);
    EXPECT_EQ(config->num_action_scale, 4u);
    EXPECT_EQ(config->volume_method, "get_properties");
  }
}

}  // namespace
}  // namespace kubox_cli
