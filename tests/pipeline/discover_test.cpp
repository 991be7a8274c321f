/*
 * Tests finding meshes under a data root and the tab-separated mesh list format. build_data_root
 * lays out categories and model directories that discover_mesh_rows_from_data_root walks. The
 * found rows are checked by id, path and per-category count, with and without a category filter, a
 * limit and a required BSP file. write_mesh_rows_tsv and load_mesh_list are tested as a pair:
 * written rows read back, rows that would read back differently are refused before anything is
 * written, and a FIFO target is written in place. Mesh id checks and the discover-meshes command
 * come last.
 */
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/discover.h"
#include "tests/pipeline/test_support.h"

namespace {

using kubox_cli::BatchMeshRow;
using kubox_test::ScratchDir;
using kubox_test::write_file;

// root/<category>/<model>/ with a model file, a BSP file, neither, a hidden
// directory, and a file beside the categories.
void build_data_root(const ScratchDir& dir) {
  // Models are created out of byte order on purpose. "a" and "ab" test that a name sorts before a
  // longer name that starts with it.
  for (const char* model : {"b/m2", "b/m1", "a/x", "ab/y"}) write_file(dir / (std::string("data/") + model + "/model.obj"), "v 0 0 0\n");
  write_file(dir / "data/a/x/bsp_seg.obj", "v 0 0 0\n");
  kubox_test::make_dirs(dir / "data/a/no_model");
  write_file(dir / "data/.hidden/h/model.obj", "v 0 0 0\n");
  write_file(dir / "data/a/.hidden_model/model.obj", "v 0 0 0\n");
  // A plain file next to the categories is not a category.
  write_file(dir / "data/notes.txt", "not a category\n");
}

std::vector<std::string> ids(const std::vector<BatchMeshRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.mesh_id);
  return out;
}

TEST(DiscoverMeshes, WalksCategoriesAndModelsInByteOrderSkippingHiddenAndEmpty) {
  ScratchDir dir;
  build_data_root(dir);
  // The arguments are data root, model file name, BSP file name, category filter (empty means
  // all), limit (0 means none) and whether a BSP file is required.
  const auto found = kubox_cli::discover_mesh_rows_from_data_root(dir / "data", "model.obj", "bsp_seg.obj", {}, 0, false);
  // Ids are category__model, sorted by bytes, so b/m1 comes before b/m2 although b/m2 was created
  // first.
  EXPECT_EQ(ids(found.rows), (std::vector<std::string>{"a__x", "ab__y", "b__m1", "b__m2"}));
  EXPECT_EQ(found.rows[0].input, dir / "data/a/x/model.obj");
  EXPECT_EQ(found.rows[0].bsp_obj, dir / "data/a/x/bsp_seg.obj");
  EXPECT_EQ(found.rows[1].bsp_obj, "");
  // Only rows found are counted; the hidden category and the model directory without a model add
  // nothing.
  EXPECT_EQ(found.category_counts, (std::map<std::string, std::uint64_t>{{"a", 1}, {"ab", 1}, {"b", 2}}));
  EXPECT_EQ(found.skipped_missing_bsp, 0u);
}

TEST(DiscoverMeshes, FilterLimitAndRequiredBsp) {
  ScratchDir dir;
  build_data_root(dir);
  // "zz" names no category and causes no error. The limit of 1 keeps the first row in order.
  const auto limited = kubox_cli::discover_mesh_rows_from_data_root(dir / "data", "model.obj", "bsp_seg.obj", {"b", "zz"}, 1, false);
  EXPECT_EQ(ids(limited.rows), (std::vector<std::string>{"b__m1"}));
  const auto with_bsp = kubox_cli::discover_mesh_rows_from_data_root(dir / "data", "model.obj", "bsp_seg.obj", {}, 0, true);
  EXPECT_EQ(ids(with_bsp.rows), (std::vector<std::string>{"a__x"}));
  // ab__y, b__m1 and b__m2 have no BSP file: 3 skipped.
  EXPECT_EQ(with_bsp.skipped_missing_bsp, 3u);
}

TEST(DiscoverMeshes, DataRootMustBeADirectory) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  // An empty path, a missing path and a regular file all give the same message.
  for (const std::string& root : {std::string(), dir / "missing", dir / "file"}) {
    try {
      kubox_cli::discover_mesh_rows_from_data_root(root, "model.obj", "bsp_seg.obj", {}, 0, false);
      FAIL() << root;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "discover-meshes data root does not exist: " + root);
    }
  }
}

TEST(MeshList, WrittenRowsReadBack) {
  ScratchDir dir;
  const std::vector<BatchMeshRow> rows = {{"a__x", "/d/a/x/model.obj", "/d/a/x/bsp_seg.obj"}, {"b__y", "rel/model.obj", ""}};
  kubox_cli::write_mesh_rows_tsv(dir / "lists/meshes.tsv", rows);
  // A row with an empty BSP field is written with two fields and no trailing tab.
  EXPECT_EQ(kubox_test::read_file(dir / "lists/meshes.tsv"),
            "a__x\t/d/a/x/model.obj\t/d/a/x/bsp_seg.obj\nb__y\trel/model.obj\n");
  const auto back = kubox_cli::load_mesh_list(dir / "lists/meshes.tsv");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].bsp_obj, "/d/a/x/bsp_seg.obj");
  EXPECT_EQ(back[1].input, "rel/model.obj");
}

TEST(MeshList, RowsThatWouldNotReadBackAreRefusedAndNothingIsWritten) {
  ScratchDir dir;
  write_file(dir / "meshes.tsv", "earlier\tlist.obj\n");
  struct Case {
    BatchMeshRow row;
    std::string message;
  };
  const std::string field = "mesh list field holds a tab, a line break or white space at an end: ";
  // The first four break the tab and line format or would be trimmed on reading. A leading '#'
  // would read back as a comment, and an empty input would read back as a one-field row.
  const std::vector<Case> cases = {
      {{"cat__a\tb", "/d/cat/a\tb/model.obj", ""}, field + "\"cat__a\\tb\""},
      {{"cat__x", "/d/cat/x\ny/model.obj", ""}, field + "\"/d/cat/x\\ny/model.obj\""},
      {{"cat__x", "/d/cat/x/model.obj", "/d/cat/x/bsp.obj\r"}, field + "\"/d/cat/x/bsp.obj\\r\""},
      {{" cat__x", "/d/cat/x/model.obj", ""}, field + "\" cat__x\""},
      {{"#cat__x", "/d/#cat/x/model.obj", ""}, "mesh list row would not read back: \"#cat__x\""},
      {{"cat__x", "", ""}, "mesh list row would not read back: \"cat__x\""},
  };
  for (const Case& c : cases) {
    // A valid row comes first, so every row must be checked before anything is written.
    const std::vector<BatchMeshRow> rows = {{"good", "/d/good/model.obj", ""}, c.row};
    try {
      kubox_cli::write_mesh_rows_tsv(dir / "meshes.tsv", rows);
      FAIL() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(kubox_test::read_file(dir / "meshes.tsv"), "earlier\tlist.obj\n");
  }
  // A model directory whose name holds a tab is found, but its list is not
  // written with a row that would read back as other fields.
  write_file(dir / "data/cat/a\tb/model.obj", "v 0 0 0\n");
  // The directory with a tab in its name is found, but writing the list fails: exit 2, the same
  // message, and no output file.
  const auto run = kubox_test::run_program({kubox_test::program_path(), "discover-meshes", "--data_root", dir / "data",
                                            "--output", dir / "found.tsv"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "kubox-quarn-native: " + field + "\"cat__a\\tb\"\n");
  EXPECT_FALSE(kubox_test::exists(dir / "found.tsv"));
}

TEST(MeshList, APipeAsListIsWrittenInPlaceNotReplaced) {
  ScratchDir dir;
  const std::string fifo = dir / "list.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reading end is opened first and without blocking, so the writer's open finds a reader and
  // does not hang.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  kubox_cli::write_mesh_rows_tsv(fifo, {{"a__x", "/d/a/x/model.obj", ""}});
  char buffer[256];
  const ssize_t n = read(reader, buffer, sizeof buffer);
  close(reader);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "a__x\t/d/a/x/model.obj\n");
  struct stat info {};
  ASSERT_EQ(stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the pipe was replaced by a file";
}

TEST(MeshList, ReaderSeparatorsCommentsAndTrimming) {
  ScratchDir dir;
  // Comment and blank lines are skipped, and leading spaces before '#' are allowed. A row with no
  // tab splits at the comma and its fields are trimmed. With tabs a comma stays inside the field,
  // a trailing empty field gives an empty BSP, and a fourth field and a trailing \r are dropped.
  write_file(dir / "list.tsv",
             "  # comment\n"
             "\n"
             "id1, a.obj\n"
             "id2\tb,c.obj\t\n"
             "id3\tc.obj\tbsp.obj\textra\r\n");
  const auto rows = kubox_cli::load_mesh_list(dir / "list.tsv");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].mesh_id, "id1");
  EXPECT_EQ(rows[0].input, "a.obj");
  EXPECT_EQ(rows[1].input, "b,c.obj");
  EXPECT_EQ(rows[1].bsp_obj, "");
  EXPECT_EQ(rows[2].bsp_obj, "bsp.obj");
}

TEST(MeshList, ReaderFailures) {
  ScratchDir dir;
  struct Case {
    std::string text;
    std::string message;
  };
  // Line numbers count from 1 and include comment and blank lines. An empty middle field makes the
  // third line invalid.
  const std::vector<Case> cases = {
      {"# only a comment\n\n", "mesh list is empty: " + (dir / "list.tsv")},
      {"# c\n\nid\t\tpath\n", "mesh list rows must be mesh_id<TAB>input[<TAB>bsp_obj] at line 3"},
      {"ok\ta.obj\njust_one_field\n", "mesh list rows must be mesh_id<TAB>input[<TAB>bsp_obj] at line 2"},
  };
  for (const Case& c : cases) {
    write_file(dir / "list.tsv", c.text);
    try {
      kubox_cli::load_mesh_list(dir / "list.tsv");
      FAIL() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(kubox_cli::load_mesh_list(dir / "missing.tsv"), std::runtime_error);
}

TEST(MeshIds, IdsThatCouldLeaveTheOutputRootOrActAsOptionsAreRefused) {
  // Refused ids are empty, "." and "..", ids containing '/', ids with a leading '-', and ids
  // containing a tab or a control character.
  const std::vector<std::string> refused = {"", ".", "..", "a/b", "../up", "-x", "--reuse_existing", "tab\tid",
                                            std::string("nul\x01")};
  for (const std::string& id : refused) EXPECT_NE(kubox_cli::mesh_id_problem(id), "") << id;
  // Allowed ids include dots other than "." and "..", an inner '-', and non-ASCII UTF-8 bytes.
  for (const char* id : {"chair__1a2b", "a.b", "...", "x-y", "caf\xc3\xa9"}) {
    EXPECT_EQ(kubox_cli::mesh_id_problem(id), "") << id;
  }
}

TEST(DiscoverMeshesCommand, WritesTheListAndPrintsCounts) {
  ScratchDir dir;
  build_data_root(dir);
  const auto run = kubox_test::run_program({kubox_test::program_path(), "discover-meshes", "--data_root", dir / "data",
                                            "--output", dir / "out/meshes.tsv", "--require_bsp"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // stdout is one JSON line. The categories map counts only the rows kept after --require_bsp.
  EXPECT_EQ(run.out, "{\"status\":\"success\",\"command\":\"discover-meshes\",\"data_root\":\"" + (dir / "data") +
                         "\",\"output\":\"" + (dir / "out/meshes.tsv") +
                         "\",\"mesh_count\":1,\"skipped_missing_bsp\":3,\"categories\":{\"a\":1}}\n");
  EXPECT_EQ(kubox_test::read_file(dir / "out/meshes.tsv"),
            "a__x\t" + (dir / "data/a/x/model.obj") + "\t" + (dir / "data/a/x/bsp_seg.obj") + "\n");
  // Without --output the command exits 2 before discovering anything.
  const auto missing = kubox_test::run_program({kubox_test::program_path(), "discover-meshes", "--data_root", dir / "data"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "kubox-quarn-native: discover-meshes requires --data_root and --output\n");
}

}  // namespace
