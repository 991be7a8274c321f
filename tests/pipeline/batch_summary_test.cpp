/*
 * Checks the batch-summary command end to end: each test writes a manifest of JSON lines, and for
 * some records a statistics file, then runs the program on it and compares the single JSON line it
 * prints. stats_with_stages builds statistics files in the pipeline's layout, and summarize runs
 * the command on one manifest. The cases cover an empty manifest, the totals, averages and
 * per-stage figures of a hand-written manifest, a manifest written by run-batch for ids and paths
 * full of quotes and odd bytes, and the errors that exit with code 2.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/text_utils.h"
#include "tests/pipeline/test_support.h"

namespace {

using kubox_test::ScratchDir;
using kubox_test::write_file;

// A statistics file laid out as the pipeline writes it; `stages` holds one
// entry per line, each followed by a comma, and the last comma is dropped.
std::string stats_with_stages(std::string stages) {
  // Drops only the final comma so the stages array has no trailing comma; "a,\n b,\n" becomes
  // "a,\n b\n", and an empty string has no comma and passes through unchanged.
  const std::size_t last_comma = stages.rfind(',');
  if (last_comma != std::string::npos) stages.erase(last_comma, 1);
  return "{\n  \"status\": \"success\",\n  \"stages\": [\n" + stages + "  ]\n}\n";
}

kubox_test::ProgramRun summarize(const std::string& manifest) {
  return kubox_test::run_program({kubox_test::program_path(), "batch-summary", "--manifest", manifest});
}

TEST(BatchSummary, EmptyManifestGivesZerosAndEmptyObjects) {
  ScratchDir dir;
  // Only blank and whitespace lines: the command still succeeds, with zero counts, empty names and
  // empty objects.
  write_file(dir / "m.jsonl", "\n  \n");
  const auto run = summarize(dir / "m.jsonl");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"status\":\"success\",\"backend\":\"kubox-quarn-native\",\"command\":\"batch-summary\",\"manifest\":\"" +
                         (dir / "m.jsonl") +
                         "\",\"records\":0,\"success\":0,\"failed\":0,\"missing_stats\":0,\"reuse_stage_count\":0,"
                         "\"total_elapsed_sec\":0,\"average_elapsed_sec\":0,\"max_elapsed_sec\":0,\"slowest_mesh\":\"\","
                         "\"slowest_stage_by_total\":{\"name\":\"\",\"elapsed_sec\":0},"
                         "\"slowest_stage_by_single\":{\"name\":\"\",\"elapsed_sec\":0},\"status_counts\":{},"
                         "\"pipeline_execution_counts\":{},\"category_counts\":{},\"stages\":{}}\n");
}

TEST(BatchSummary, CountsTimesCategoriesAndStages) {
  ScratchDir dir;
  // Mesh b's two stages whose names end in _reuse are the ones behind reuse_stage_count 2.
  write_file(dir / "a/native_pipeline_stats.json",
             stats_with_stages("    {\"name\": \"normalize\", \"elapsed_sec\": 0.5},\n"
                               "    {\"name\": \"refine_mcts\", \"elapsed_sec\": 2},\n"));
  write_file(dir / "b/native_pipeline_stats.json",
             stats_with_stages("    {\"name\": \"normalize_reuse\", \"elapsed_sec\": 0},\n"
                               "    {\"name\": \"preseg_reuse\", \"elapsed_sec\": 0},\n"
                               "    {\"name\": \"refine_mcts\", \"elapsed_sec\": 1.5},\n"));
  // A statistics path that names a directory is not read (counted missing).
  kubox_test::make_dirs(dir / "c/native_pipeline_stats.json");
  // Five lines: a's statistics come from stats_path, b's from its work_dir, c's from output_path
  // where a directory stands; the non-JSON line and record x name no statistics, so missing_stats
  // is 3.
  write_file(dir / "m.jsonl",
             "{\"mesh_id\":\"chair__a\",\"stats_path\":\"" + (dir / "a/native_pipeline_stats.json") +
                 "\",\"pipeline_execution\":\"in_process\",\"status\":\"success\",\"elapsed_sec\":3}\n"
                 "{\"mesh_id\":\"chair__b\",\"work_dir\":\"" + (dir / "b") +
                 "\",\"pipeline_execution\":\"resume_success\",\"status\":\"success\",\"elapsed_sec\":0}\n"
                 "{\"mesh_id\":\"table__c\",\"output_path\":\"" + (dir / "c") +
                 "\",\"pipeline_execution\":\"in_process\",\"status\":\"failed\",\"elapsed_sec\":3}\n"
                 "not json at all\n"
                 "{\"mesh_id\":\"x\",\"category\":\"lamp\",\"status\":\"failed\",\"elapsed_sec\":1}\n");
  const auto run = summarize(dir / "m.jsonl");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // failed is 3 because it counts every record that is not a success, the unparsed line included,
  // which status_counts lists as unknown; times 3 + 0 + 3 + 0 + 1 = 7 over 5 records give 1.4,
  // printed to 17 significant digits; chair__a and table__c tie at 3 and the first, chair__a, is
  // reported.
  const std::string expected_tail =
      "\"records\":5,\"success\":2,\"failed\":3,\"missing_stats\":3,\"reuse_stage_count\":2,"
      "\"total_elapsed_sec\":7,\"average_elapsed_sec\":1.3999999999999999,\"max_elapsed_sec\":3,"
      "\"slowest_mesh\":\"chair__a\","
      "\"slowest_stage_by_total\":{\"name\":\"refine_mcts\",\"elapsed_sec\":3.5},"
      "\"slowest_stage_by_single\":{\"name\":\"refine_mcts\",\"elapsed_sec\":2},"
      "\"status_counts\":{\"failed\":2,\"success\":2,\"unknown\":1},"
      "\"pipeline_execution_counts\":{\"in_process\":2,\"resume_success\":1,\"unknown\":2},"
      "\"category_counts\":{\"chair\":2,\"lamp\":1,\"table\":1},"
      "\"stages\":{\"normalize\":{\"count\":1,\"total_sec\":0.5,\"average_sec\":0.5,\"max_sec\":0.5},"
      "\"normalize_reuse\":{\"count\":1,\"total_sec\":0,\"average_sec\":0,\"max_sec\":0},"
      "\"preseg_reuse\":{\"count\":1,\"total_sec\":0,\"average_sec\":0,\"max_sec\":0},"
      "\"refine_mcts\":{\"count\":2,\"total_sec\":3.5,\"average_sec\":1.75,\"max_sec\":2}}}\n";
  ASSERT_GT(run.out.size(), expected_tail.size());
  // The head of the output holds the scratch manifest path, so the comparison starts at "records".
  EXPECT_EQ(run.out.substr(run.out.find("\"records\"")), expected_tail);
}


// Mesh ids and paths that hold key names, quotes, bytes that are not UTF-8
// and control bytes: the summary reads every record as the batch wrote it
// and agrees with the batch's own counts, also after a resumed batch.
TEST(BatchSummary, AgreesWithTheBatchWhateverTheIdsAndPathsHold) {
  ScratchDir dir;
  struct Row {
    std::string mesh_id;
    std::string input;
    bool runs;
  };
  // The first two rows get their inputs written and succeed; the others fail, one on a missing
  // file whose path holds control bytes, one on the path ")".
  const std::vector<Row> rows = {
      {"status", dir / "in\"pipeline_execution", true},
      {"chair__\xf5\xff\"status\\", dir / "x\"stats_path", true},
      {"m\"status", dir / "missing \x01\x1f\"status\xc3", false},
      {"\xc3\xa9", ")", false},
  };
  std::string list;
  for (const Row& row : rows) {
    if (row.runs) write_file(row.input, kubox_test::cube_obj());
    list += row.mesh_id + "\t" + row.input + "\n";
  }
  write_file(dir / "list.tsv", list);
  std::vector<std::string> argv = {kubox_test::program_path(), "run-batch", "--mesh_list", dir / "list.tsv",
                                   "--output_root", dir / "out"};
  for (const std::string& a : kubox_test::standin_tool_options()) argv.push_back(a);
  for (const std::string& a : kubox_test::quick_pipeline_options()) argv.push_back(a);

  const std::string counts = "\"success\":2,\"failed\":2,";
  const auto batch = kubox_test::run_program(argv);
  ASSERT_EQ(batch.exit_code, 0) << batch.err;
  ASSERT_NE(batch.out.find("\"attempted\":4," + counts), std::string::npos) << batch.out;
  // The manifest keeps list order, and each id and input must read back byte for byte as written
  // in the list.
  const std::vector<std::string> lines = kubox_test::lines_of(kubox_test::read_file(dir / "out/native_pipeline.jsonl"));
  ASSERT_EQ(lines.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(kubox_cli::json_string_value(lines[i], "mesh_id", "<none>"), rows[i].mesh_id) << lines[i];
    EXPECT_EQ(kubox_cli::json_string_value(lines[i], "input", "<none>"), rows[i].input) << lines[i];
    EXPECT_EQ(kubox_cli::json_string_value(lines[i], "status", "<none>"), rows[i].runs ? "success" : "failed");
  }

  // After the resume the two successes are reused and count as resume_success while the failures
  // run again in process; only the "chair__" id yields a category.
  const std::string expected_counts =
      "\"status_counts\":{\"failed\":2,\"success\":2},"
      "\"pipeline_execution_counts\":{\"in_process\":2,\"resume_success\":2},"
      "\"category_counts\":{\"chair\":1},";
  for (const bool resumed : {false, true}) {
    if (resumed) {
      argv.push_back("--resume_success");
      const auto again = kubox_test::run_program(argv);
      ASSERT_EQ(again.exit_code, 0) << again.err;
      ASSERT_NE(again.out.find("\"attempted\":4," + counts), std::string::npos) << again.out;
    }
    const auto summary = summarize(dir / "out/native_pipeline.jsonl");
    ASSERT_EQ(summary.exit_code, 0) << summary.err;
    // Only the two failed records lack statistics, in both rounds.
    EXPECT_NE(summary.out.find("\"records\":4," + counts + "\"missing_stats\":2,"), std::string::npos)
        << summary.out;
    EXPECT_NE(summary.out.find(resumed ? expected_counts
                                       : "\"status_counts\":{\"failed\":2,\"success\":2},"
                                         "\"pipeline_execution_counts\":{\"in_process\":4},"
                                         "\"category_counts\":{\"chair\":1},"),
              std::string::npos)
        << summary.out;
    // Both successful runs' statistics files were read.
    EXPECT_NE(summary.out.find("\"merge\":{\"count\":2,"), std::string::npos) << summary.out;
  }
}

TEST(BatchSummary, Failures) {
  ScratchDir dir;
  // Without --manifest, or with a manifest that does not exist, the command exits with code 2 and
  // a one-line message.
  const auto missing_option = kubox_test::run_program({kubox_test::program_path(), "batch-summary"});
  EXPECT_EQ(missing_option.exit_code, 2);
  EXPECT_EQ(missing_option.err, "kubox-quarn-native: batch-summary requires --manifest\n");
  const auto missing_file = summarize(dir / "none.jsonl");
  EXPECT_EQ(missing_file.exit_code, 2);
  EXPECT_EQ(missing_file.err, "kubox-quarn-native: failed to open batch manifest: " + (dir / "none.jsonl") + "\n");
  // Root ignores permission bits and could still open the mode-0 file, so this case runs only for
  // other users.
  if (geteuid() != 0) {
    write_file(dir / "locked/native_pipeline_stats.json", stats_with_stages(""));
    chmod((dir / "locked/native_pipeline_stats.json").c_str(), 0);
    // The record names only a work_dir; the summary opens the statistics file under it, and a
    // failed open ends the command with code 2 rather than counting it missing.
    write_file(dir / "m.jsonl", "{\"work_dir\":\"" + (dir / "locked") + "\"}\n");
    const auto unreadable = summarize(dir / "m.jsonl");
    EXPECT_EQ(unreadable.exit_code, 2);
    EXPECT_EQ(unreadable.err,
              "kubox-quarn-native: failed to open file: " + (dir / "locked/native_pipeline_stats.json") + "\n");
  }
}

}  // namespace
