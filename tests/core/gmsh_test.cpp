/*
 * Tests the Gmsh 2.2 writer and the two-step reader of the native core. kubox_native_save_gmsh
 * must produce an exact text layout and replace the target only after a complete write. It must
 * also refuse bad indices before touching the target. Reading is count, then allocate, then load:
 * load() runs kubox_native_load_gmsh_counts, sizes buffers from its counts and passes them with
 * their capacities to kubox_native_load_gmsh. The ReadCase table records where counter and loader
 * agree and where only the loader refuses.
 */
#include "quarn/kubox_native_core.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Sizes = std::vector<size_t>;

// A fresh directory, removed with its files at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/kubox_gmsh_test_XXXXXX";
    const char* made = ::mkdtemp(templ);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path = made;
  }
  // Unlinks plain files only, since tests here create no subdirectories; entries() also lets tests
  // check that no temporary file remains.
  ~TempDir() {
    for (const std::string& name : entries()) ::unlink((path + "/" + name).c_str());
    ::rmdir(path.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// counted and loaded hold the two return values, and stay -1 until the calls are made.
struct Loaded {
  int counted = -1;
  size_t count_v = 0, count_f = 0, count_t = 0;
  int loaded = -1;
  std::vector<double> vertices;
  Sizes faces, voxels;
};

// Counts, sizes the arrays by the counts (or by the given room when the
// counter fails), then loads.
Loaded load(const std::string& path) {
  Loaded r;
  r.counted = kubox_native_load_gmsh_counts(path.c_str(), &r.count_v, &r.count_f, &r.count_t);
  // When counting fails, room for 64 of each lets the loader still run, so its own result can be
  // checked.
  const size_t nv = r.counted ? r.count_v : 64;
  const size_t nf = r.counted ? r.count_f : 64;
  const size_t nt = r.counted ? r.count_t : 64;
  // The extra element keeps each buffer non-empty, so data() is a real pointer even for a zero
  // count; the capacities passed exclude it.
  std::vector<double> vertices(3 * nv + 1);
  Sizes faces(3 * nf + 1), voxels(4 * nt + 1);
  size_t n_v = 0, n_f = 0, n_t = 0;
  // Capacities are in array elements: 3 per vertex and per face, 4 per tetrahedron.
  r.loaded = kubox_native_load_gmsh(path.c_str(), vertices.data(), faces.data(), voxels.data(),
                                    3 * nv, 3 * nf, 4 * nt, &n_v, &n_f, &n_t);
  if (r.loaded) {
    // Only the prefix the loader reports is kept.
    r.vertices.assign(vertices.begin(), vertices.begin() + 3 * n_v);
    r.faces.assign(faces.begin(), faces.begin() + 3 * n_f);
    r.voxels.assign(voxels.begin(), voxels.begin() + 4 * n_t);
  }
  return r;
}

// Shared opening: format 2.2, ASCII, 8-byte doubles. kFiveNodes declares ids 1 to 5, which are
// read as indices 0 to 4.
const std::string kHeader = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n";
const std::string kFiveNodes =
    "$Nodes\n5\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n5 1 1 1\n$EndNodes\n";

TEST(GmshSave, WritesTheDocumentedLayout) {
  TempDir dir;
  const std::string path = dir.file("m.msh");
  const std::vector<double> vertices = {0.5, 1, 0.1, 1e-5, -2, 1e17, 3, 4, 5, 6, 7, 8};
  const Sizes faces = {0, 1, 2};
  const Sizes voxels = {0, 1, 2, 3};
  ASSERT_EQ(kubox_native_save_gmsh(path.c_str(), vertices.data(), 4, faces.data(), 1,
                                   voxels.data(), 1),
            1);
  // Node lines are a 1-based id plus coordinates to 17 significant digits. Triangles come first as
  // type 2 with zero tags, then tetrahedra as type 4, with element ids running on. Every vertex
  // index is written plus one.
  EXPECT_EQ(read_text(path),
            "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n"
            "1 0.5 1 0.10000000000000001\n"
            "2 1.0000000000000001e-05 -2 1e+17\n"
            "3 3 4 5\n4 6 7 8\n$EndNodes\n$Elements\n2\n"
            "1 2 0 1 2 3\n2 4 0 1 2 3 4\n$EndElements\n");

  // Null arrays with zero counts are accepted and give empty sections.
  ASSERT_EQ(kubox_native_save_gmsh(path.c_str(), nullptr, 0, nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(read_text(path),
            kHeader + "$Nodes\n0\n$EndNodes\n$Elements\n0\n$EndElements\n");
  // Only the target remains, with no temporary file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"m.msh"});
}

TEST(GmshSave, RoundTripIsExact) {
  TempDir dir;
  const std::string path = dir.file("round.msh");
  // -0.0, the subnormal 5e-324 and values with no exact binary form test the 17-digit text. memcmp
  // compares bits, so the sign of -0.0 must survive too, which EXPECT_EQ on doubles would not see.
  const std::vector<double> vertices = {0.1,      1.0 / 3.0, -0.0,  1e-300, 5e-324,     -1.5e17,
                                        2.0 / 7., 123456.789, 1e22, -1e-7,  0.30000000000000004,
                                        42};
  const Sizes faces = {3, 2, 1, 0, 1, 3};
  const Sizes voxels = {0, 1, 2, 3, 3, 2, 1, 0};
  ASSERT_EQ(kubox_native_save_gmsh(path.c_str(), vertices.data(), 4, faces.data(), 2,
                                   voxels.data(), 2),
            1);
  const Loaded r = load(path);
  ASSERT_EQ(r.counted, 1);
  ASSERT_EQ(r.loaded, 1);
  // Counts match what was saved; with triangles given, none are derived.
  EXPECT_EQ((Sizes{r.count_v, r.count_f, r.count_t}), (Sizes{4, 2, 2}));
  ASSERT_EQ(r.vertices.size(), vertices.size());
  EXPECT_EQ(std::memcmp(r.vertices.data(), vertices.data(), sizeof(double) * vertices.size()), 0);
  EXPECT_EQ(r.faces, faces);
  EXPECT_EQ(r.voxels, voxels);
}

TEST(GmshSave, BadIndexLeavesExistingFileIntact) {
  TempDir dir;
  const std::string path = dir.file("keep.msh");
  write_text(path, "previous results\n");
  const std::vector<double> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Sizes good = {0, 1, 2, 3};
  struct Case {
    const char* name;
    Sizes faces, voxels;
  };
  // Index 4 equals n_vertices, one past the last vertex. Each save must be refused with the old
  // text and the directory left as they were.
  const Case cases[] = {
      {"triangle names n_vertices", {0, 1, 4}, good},
      {"second tetrahedron names n_vertices", {}, {0, 1, 2, 3, 0, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kubox_native_save_gmsh(path.c_str(), vertices.data(), 4, c.faces.data(),
                                     c.faces.size() / 3, c.voxels.data(), c.voxels.size() / 4),
              0);
    EXPECT_EQ(read_text(path), "previous results\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.msh"});
  }
  const std::string fresh = dir.file("fresh.msh");
  const Sizes bad = {0, 1, 2, 9};
  EXPECT_EQ(kubox_native_save_gmsh(fresh.c_str(), vertices.data(), 4, nullptr, 0, bad.data(), 1),
            0);
  // A refused save must not create a target that did not exist.
  EXPECT_EQ(::access(fresh.c_str(), F_OK), -1);
}

TEST(GmshSave, WriteErrorIsReportedAndNothingReplaced) {
  TempDir dir;
  const std::string path = dir.file("full.msh");
  write_text(path, "previous results\n");
  std::vector<double> vertices(3 * 2000, 0.123456789);
  // Simulate a full disk: writes beyond 4 KiB fail.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // A process writing past RLIMIT_FSIZE gets SIGXFSZ, which would end the test. With the signal
  // ignored, the write fails with an error instead; 2000 vertex lines far exceed 4096 bytes.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is stored and the limits restored before any check, so the process runs unlimited
  // again whatever the outcome.
  const int result =
      kubox_native_save_gmsh(path.c_str(), vertices.data(), 2000, nullptr, 0, nullptr, 0);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_text(path), "previous results\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"full.msh"});
}

TEST(GmshSave, Refusals) {
  TempDir dir;
  const std::string path = dir.file("x.msh");
  const double v[3] = {0, 0, 0};
  const size_t idx[4] = {0, 0, 0, 0};
  // Refused in turn: a null path, null vertices with a count, a face count of 1 with null faces,
  // and a voxel count of 1 with null voxels. None may create the file.
  EXPECT_EQ(kubox_native_save_gmsh(nullptr, v, 1, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(kubox_native_save_gmsh(path.c_str(), nullptr, 1, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(kubox_native_save_gmsh(path.c_str(), v, 1, nullptr, 1, nullptr, 0), 0);
  EXPECT_EQ(kubox_native_save_gmsh(path.c_str(), v, 1, idx, 0, nullptr, 1), 0);
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  // A missing parent directory and an empty path also fail.
  EXPECT_EQ(kubox_native_save_gmsh(dir.file("missing/x.msh").c_str(), v, 1, idx, 0, idx, 1), 0);
  EXPECT_EQ(kubox_native_save_gmsh("", v, 1, idx, 0, idx, 1), 0);
}

// counts is compared only when counted is 1, and faces and voxels only when loaded is 1.
struct ReadCase {
  const char* name;
  std::string text;
  int counted;
  Sizes counts;  // vertices, faces, voxels when counted
  int loaded;
  Sizes faces, voxels;
};

// The counter checks structure and counts element types, but node ids are checked only by the
// loader, so several cases count yet fail to load. Faces are derived from tetrahedra only when no
// triangle is given, and when a section appears twice the last one holds.
TEST(GmshRead, CounterSizesWhatTheLoaderLoads) {
  const std::string one_tet = "$Elements\n1\n1 4 0 1 2 3 4\n$EndElements\n";
  // In case one the tetrahedra share indices 1 2 3. The counter reserves 4 faces each, 8 in all,
  // while the loader returns the 6 faces that belong to one tetrahedron only. Node ids need not be
  // consecutive, and tags are skipped by their declared number. A triangle line with two nodes is
  // not counted, so faces are still derived. A tag number running past the line leaves the
  // tetrahedron uncounted and fails the load. Markers ending in a carriage return are not
  // recognised.
  const ReadCase cases[] = {
      {"only tetrahedra: boundary faces derived",
       kHeader + kFiveNodes + "$Elements\n2\n1 4 0 1 2 3 4\n2 4 0 2 3 4 5\n$EndElements\n", 1,
       {5, 8, 2}, 1, {0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 4, 1, 3, 4, 2, 3, 4},
       {0, 1, 2, 3, 1, 2, 3, 4}},
      {"sparse node ids with tags",
       kHeader + "$Nodes\n4\n10 0 0 0\n20 1 0 0\n30 0 1 0\n40 0 0 1\n$EndNodes\n" +
           "$Elements\n1\n1 4 2 0 1 10 20 30 40\n$EndElements\n",
       1, {4, 4, 1}, 1, {0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 3}, {0, 1, 2, 3}},
      {"triangles given: none derived, blanks and tabs",
       kHeader + kFiveNodes + "$Elements\n2\n1\t2 0  1 2 3\n2 4 1 7 1 2 3 4\n$EndElements\n", 1,
       {5, 1, 1}, 1, {0, 1, 2}, {0, 1, 2, 3}},
      {"line element skipped, type 9 counted by neither",
       kHeader + kFiveNodes +
           "$Elements\n3\n1 1 0 1 2\n2 9 0 1 2 3 4 5\n3 4 0 1 2 3 4\n$EndElements\n",
       1, {5, 4, 1}, 1, {0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 3}, {0, 1, 2, 3}},
      {"undeclared node id: counter succeeds, loader fails",
       kHeader + kFiveNodes + "$Elements\n1\n1 4 0 1 2 3 99\n$EndElements\n", 1, {5, 4, 1}, 0,
       {}, {}},
      {"undeclared node on a skipped line element",
       kHeader + kFiveNodes + "$Elements\n2\n1 1 0 1 99\n2 4 0 1 2 3 4\n$EndElements\n", 1,
       {5, 4, 1}, 0, {}, {}},
      {"two element sections: only the last counts",
       kHeader + kFiveNodes + "$Elements\n2\n1 2 0 1 2 3\n2 2 0 1 2 4\n$EndElements\n" +
           "$Elements\n1\n1 2 0 3 4 5\n$EndElements\n",
       1, {5, 1, 0}, 1, {2, 3, 4}, {}},
      {"two node sections: the last one holds",
       kHeader + "$Nodes\n2\n1 9 9 9\n2 9 9 9\n$EndNodes\n" + kFiveNodes + one_tet, 1,
       {5, 4, 1}, 1, {0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 3}, {0, 1, 2, 3}},
      {"short triangle does not stop boundary faces",
       kHeader + kFiveNodes + "$Elements\n2\n1 2 0 1 2\n2 4 0 1 2 3 4\n$EndElements\n", 1,
       {5, 4, 1}, 1, {0, 1, 2, 0, 1, 3, 0, 2, 3, 1, 2, 3}, {0, 1, 2, 3}},
      {"missing tag fails the loader",
       kHeader + kFiveNodes + "$Elements\n1\n1 4 9 1 2 3\n$EndElements\n", 1, {5, 0, 0}, 0, {},
       {}},
      {"carriage-return markers",
       "$MeshFormat\r\n2.2 0 8\r\n$EndMeshFormat\r\n$Nodes\r\n1\r\n1 0 0 0\r\n$EndNodes\r\n"
       "$Elements\r\n0\r\n$EndElements\r\n",
       0, {}, 0, {}, {}},
      {"no element section", kHeader + kFiveNodes, 0, {}, 0, {}, {}},
      {"no node section", kHeader + one_tet, 0, {}, 0, {}, {}},
      {"too few node lines", kHeader + "$Nodes\n3\n1 0 0 0\n", 0, {}, 0, {}, {}},
      {"node line without coordinates",
       kHeader + "$Nodes\n1\n1 0 0\n$EndNodes\n$Elements\n0\n$EndElements\n", 1, {1, 0, 0}, 0,
       {}, {}},
      {"element line without header",
       kHeader + kFiveNodes + "$Elements\n1\n1 4\n$EndElements\n", 0, {}, 0, {}, {}},
      {"unreadable count", kHeader + "$Nodes\nmany\n" + one_tet, 0, {}, 0, {}, {}},
      {"marker at end of file", kHeader + kFiveNodes + "$Elements", 0, {}, 0, {}, {}},
  };
  TempDir dir;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case.msh");
    write_text(path, c.text);
    const Loaded r = load(path);
    EXPECT_EQ(r.counted, c.counted);
    if (c.counted == 1) {
      EXPECT_EQ((Sizes{r.count_v, r.count_f, r.count_t}), c.counts);
    }
    EXPECT_EQ(r.loaded, c.loaded);
    if (c.loaded == 1) {
      EXPECT_EQ(r.faces, c.faces);
      EXPECT_EQ(r.voxels, c.voxels);
    }
  }
}

// Each declared count is larger than the single node line the file holds, from 2 up to very large
// values. The loader must refuse and leave n_v, n_f and n_t at their seeds of 7.
TEST(GmshRead, HugeDeclaredNodeCountIsRefusedNotAllocated) {
  TempDir dir;
  const std::string path = dir.file("corrupt.msh");
  for (const char* count : {"2", "1152921504606846975", "18446744073709551615"}) {
    SCOPED_TRACE(count);
    write_text(path, kHeader + "$Nodes\n" + count + "\n1 0 0 0\n$EndNodes\n" +
                         "$Elements\n0\n$EndElements\n");
    std::vector<double> vertices(3);
    size_t faces[1], voxels[1];
    size_t n_v = 7, n_f = 7, n_t = 7;
    EXPECT_EQ(kubox_native_load_gmsh(path.c_str(), vertices.data(), faces, voxels, 3, 0, 0, &n_v,
                                     &n_f, &n_t),
              0);
    EXPECT_EQ((Sizes{n_v, n_f, n_t}), (Sizes{7, 7, 7}));
  }
}

TEST(GmshRead, LoaderRefusalsLeaveOutputsUntouched) {
  TempDir dir;
  const std::string path = dir.file("ok.msh");
  write_text(path, kHeader + kFiveNodes + "$Elements\n1\n1 4 0 1 2 3 4\n$EndElements\n");
  std::vector<double> vertices(15, -1);
  Sizes faces(12, 99), voxels(4, 99);
  size_t n_v = 7, n_f = 7, n_t = 7;
  struct Case {
    const char* name;
    size_t vertex_capacity, face_capacity, voxel_capacity;
  };
  // Each capacity is one element short of what this mesh needs: 15 for five vertices, 12 for four
  // derived faces, 4 for one tetrahedron.
  for (const Case& c : {Case{"vertices", 14, 12, 4}, Case{"faces", 15, 11, 4},
                        Case{"voxels", 15, 12, 3}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kubox_native_load_gmsh(path.c_str(), vertices.data(), faces.data(), voxels.data(),
                                     c.vertex_capacity, c.face_capacity, c.voxel_capacity, &n_v,
                                     &n_f, &n_t),
              0);
  }
  // A missing file, a null count pointer and a null path are refused the same way.
  EXPECT_EQ(kubox_native_load_gmsh(dir.file("absent.msh").c_str(), vertices.data(), faces.data(),
                                   voxels.data(), 15, 12, 4, &n_v, &n_f, &n_t),
            0);
  EXPECT_EQ(kubox_native_load_gmsh(path.c_str(), vertices.data(), faces.data(), voxels.data(), 15,
                                   12, 4, &n_v, nullptr, &n_t),
            0);
  EXPECT_EQ(kubox_native_load_gmsh(nullptr, vertices.data(), faces.data(), voxels.data(), 15, 12,
                                   4, &n_v, &n_f, &n_t),
            0);
  // The seeds of 7 and -1 show that no refusal wrote a count or a vertex.
  EXPECT_EQ((Sizes{n_v, n_f, n_t}), (Sizes{7, 7, 7}));
  EXPECT_EQ(vertices, std::vector<double>(15, -1));

  size_t cv = 7, cf = 7, ct = 7;
  // The counter refuses the same kinds of input and leaves its counts untouched too.
  EXPECT_EQ(kubox_native_load_gmsh_counts(dir.file("absent.msh").c_str(), &cv, &cf, &ct), 0);
  EXPECT_EQ(kubox_native_load_gmsh_counts(nullptr, &cv, &cf, &ct), 0);
  EXPECT_EQ(kubox_native_load_gmsh_counts(path.c_str(), &cv, nullptr, &ct), 0);
  EXPECT_EQ((Sizes{cv, cf, ct}), (Sizes{7, 7, 7}));
}

}  // namespace
