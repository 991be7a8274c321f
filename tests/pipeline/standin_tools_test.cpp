// The stand-in outside tools honour the tools' command lines and write
// honest outputs: these tests check the geometry they produce.
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pipeline/test_support.h"

namespace {

using kubox_test::bin_path;
using kubox_test::run_program;
using kubox_test::ScratchDir;

// Coordinates shared by the OBJ reader below and the MSH tetrahedra, in file units.
struct Point {
  double x, y, z;
};

// Signed volume of every object ("o" line) of an OBJ file; faces fanned.
std::vector<double> object_volumes(const std::string& text) {
  std::vector<Point> vertices;
  std::vector<double> volumes;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag;
    ls >> tag;
    // An "o" line opens a new running total, so the faces that follow add to that object's entry
    // only.
    if (tag == "o") {
      volumes.push_back(0.0);
    } else if (tag == "v") {
      Point p{};
      ls >> p.x >> p.y >> p.z;
      vertices.push_back(p);
    } else if (tag == "f") {
      // Faces before any "o" line go into one implicit object, so a plain mesh such as cube_obj
      // yields a single volume.
      if (volumes.empty()) volumes.push_back(0.0);
      std::vector<int> ids;
      int id = 0;
      while (ls >> id) ids.push_back(id - 1);
      // Fan triangulation from the first vertex, triangles (0, k-1, k): the quad "f 1 3 4 2" gives
      // (1,3,4) and (1,4,2).
      for (std::size_t k = 2; k < ids.size(); ++k) {
        // at() throws on an index beyond the vertices read so far, instead of reading past the
        // vector.
        const Point& a = vertices.at(ids[0]);
        const Point& b = vertices.at(ids[k - 1]);
        const Point& c = vertices.at(ids[k]);
        // Each triangle adds the signed volume a·(b×c)/6 of its tetrahedron with the origin. Over
        // a closed surface these sum to the enclosed volume, positive when faces wind
        // counter-clockwise seen from outside: the side-2 cube gives 8, its reversed copy -8.
        volumes.back() += (a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x)) / 6.0;
      }
    }
  }
  return volumes;
}

double total(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum;
}

// Reverses every face of an OBJ text.
std::string reversed_faces(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // A prefix test: only lines beginning "f " are rewritten, and all other lines pass through
    // unchanged.
    if (line.rfind("f ", 0) == 0) {
      std::istringstream ls(line.substr(2));
      std::vector<std::string> ids;
      std::string id;
      while (ls >> id) ids.push_back(id);
      line.clear();
      line.push_back('f');
      // Reversing the index order flips each face's winding and so the sign of every volume term
      // above.
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) line += " " + *it;
    }
    out += line + "\n";
  }
  return out;
}

TEST(StandinManifoldPlus, WritesClosedMeshesOutwardAndRefusesOthers) {
  const std::string cube = kubox_test::cube_obj(2.0);
  // Cuts from the last "f " to the end, dropping the final face "f 2 4 8 6" and leaving a surface
  // with a square hole.
  const std::string open_cube = cube.substr(0, cube.rfind("f "));
  std::string one_face_flipped = cube;
  // Replaces the 9 characters of the bottom face with its reverse, so one face winds against the
  // other five.
  one_face_flipped.replace(one_face_flipped.find("f 1 3 4 2"), 9, "f 2 4 3 1");
  struct Case {
    const char* name;
    std::string obj;
    int exit_code;
    const char* message;
  };
  // Both windings of the closed cube must succeed; the open and the mixed one must fail with the
  // quoted text on standard error.
  const std::vector<Case> cases = {
      {"outward cube", cube, 0, ""},
      {"inward cube", reversed_faces(cube), 0, ""},
      {"open cube", open_cube, 1, "not closed"},
      {"inconsistent faces", one_face_flipped, 1, "same direction"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    kubox_test::write_file(dir / "in.obj", c.obj);
    const auto run = run_program({bin_path("standin-manifoldplus"), "--input", dir / "in.obj", "--output", dir / "out.obj"});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.err;
    if (c.exit_code == 0) {
      // Even the inward case must come out at +8, which holds only if the tool reorients the faces
      // outward.
      EXPECT_NEAR(total(object_volumes(kubox_test::read_file(dir / "out.obj"))), 8.0, 1e-12) << c.name;
    } else {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
      // A refused mesh must leave no output file behind.
      EXPECT_FALSE(kubox_test::exists(dir / "out.obj")) << c.name;
    }
  }
}

// Nodes in file order and tetrahedra as zero-based indices into them.
struct Msh {
  std::vector<Point> nodes;
  std::vector<std::array<int, 4>> tets;
};

Msh read_msh(const std::string& text) {
  Msh msh;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  // The first two lines must be the MSH 2.2 header: version 2.2, ASCII (0), 8-byte doubles.
  EXPECT_EQ(line, "$MeshFormat");
  std::getline(in, line);
  EXPECT_EQ(line, "2.2 0 8");
  while (std::getline(in, line)) {
    if (line == "$Nodes") {
      // The count line is followed by n lines "id x y z"; ids are ignored, so a node's index is
      // its position in the file.
      std::size_t n = 0;
      in >> n;
      for (std::size_t i = 0; i < n; ++i) {
        int id = 0;
        Point p{};
        in >> id >> p.x >> p.y >> p.z;
        msh.nodes.push_back(p);
      }
    } else if (line == "$Elements") {
      std::size_t n = 0;
      in >> n;
      for (std::size_t i = 0; i < n; ++i) {
        // An element line holds id, type, tag count, the tags, then the node ids; the tags are
        // read into id and discarded.
        int id = 0, type = 0, tags = 0;
        in >> id >> type >> tags;
        for (int t = 0; t < tags; ++t) in >> id;
        // Type 4 is the four-node tetrahedron in MSH 2.2, so any other element fails the test.
        EXPECT_EQ(type, 4);
        std::array<int, 4> tet{};
        for (int& v : tet) {
          in >> v;
          --v;
        }
        msh.tets.push_back(tet);
      }
    }
  }
  return msh;
}

// Signed volume (b−a)·((c−a)×(d−a))/6: a at the origin with b, c, d on the x, y and z axes gives
// +1/6, and swapping two nodes makes it negative.
double tet_volume(const Msh& msh, const std::array<int, 4>& t) {
  const Point& a = msh.nodes.at(t[0]);
  const Point& b = msh.nodes.at(t[1]);
  const Point& c = msh.nodes.at(t[2]);
  const Point& d = msh.nodes.at(t[3]);
  const double bx = b.x - a.x, by = b.y - a.y, bz = b.z - a.z;
  const double cx = c.x - a.x, cy = c.y - a.y, cz = c.z - a.z;
  const double dx = d.x - a.x, dy = d.y - a.y, dz = d.z - a.z;
  return (bx * (cy * dz - cz * dy) - by * (cx * dz - cz * dx) + bz * (cx * dy - cy * dx)) / 6.0;
}

TEST(StandinFtetwild, MeshesTheSolidWithPositiveTetrahedraAndAnOutwardSurface) {
  ScratchDir dir;
  // The L profile is a 2×2 square less a 1×1 corner, area 3, extruded by 1: volume 3.
  kubox_test::write_file(dir / "in.obj", kubox_test::l_shape_obj());
  std::size_t fine_count = 0;
  // The fine run goes first so that fine_count is set before the coarsened run is compared with
  // it.
  for (const bool coarsen : {false, true}) {
    std::vector<std::string> argv = {bin_path("standin-ftetwild"), "--input", dir / "in.obj", "--output",
                                     dir / "tetra.msh", "-q", "-l", "0.2", "-e", "0.002", "--log", dir / "log.txt",
                                     "--level", "2", "--no-binary", "--use-floodfill", "--manifold-surface",
                                     "--max-threads", "2"};
    if (coarsen) argv.push_back("--coarsen");
    const auto run = run_program(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Msh msh = read_msh(kubox_test::read_file(dir / "tetra.msh"));
    ASSERT_FALSE(msh.tets.empty());
    double volume = 0.0;
    for (const auto& t : msh.tets) {
      const double v = tet_volume(msh, t);
      // Every tetrahedron must be positively oriented, not just the total.
      EXPECT_GT(v, 0.0);
      volume += v;
    }
    EXPECT_NEAR(volume, 3.0, 1e-9);
    // The surface is read from the output path with "__sf.obj" appended; a total of +3 means it is
    // closed and outward.
    EXPECT_NEAR(total(object_volumes(kubox_test::read_file(dir / "tetra.msh__sf.obj"))), 3.0, 1e-9);
    if (!coarsen) {
      fine_count = msh.tets.size();
    } else {
      EXPECT_LT(msh.tets.size(), fine_count);
    }
  }
}

TEST(StandinFtetwild, HelpListsTheThreadOptionAndUnknownOptionsFail) {
  const auto help = run_program({bin_path("standin-ftetwild"), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--max-threads"), std::string::npos);
  ScratchDir dir;
  const auto bad = run_program({bin_path("standin-ftetwild"), "--input", dir / "a.obj", "--output", dir / "b.msh", "--frobnicate"});
  EXPECT_EQ(bad.exit_code, 1);
}

TEST(StandinCoacd, PartsTileConvexSolidsAndSplitConcaveOnes) {
  struct Case {
    const char* name;
    std::string obj;
    std::vector<std::string> extra;
    double volume;
    std::size_t min_parts, max_parts;
  };
  // The loose-threshold 3.5 is the hull of the L profile: the 2×2 square less the half-unit
  // triangle at corner (2,2), times height 1.
  const std::vector<Case> cases = {
      {"cube", kubox_test::cube_obj(1.0), {}, 1.0, 1, 64},
      // The L's bounding box is bisected at x = 1: both halves are convex.
      // The hulls of the closed cell intersections may add thin slivers
      // where a face of the solid lies on a cell plane, never more.
      {"L shape", kubox_test::l_shape_obj(), {}, 3.0, 2, 64},
      // A threshold above any concavity keeps one hull of the whole L.
      {"L shape, loose threshold", kubox_test::l_shape_obj(), {"-t", "1.0"}, 3.5, 1, 1},
      // The interpreter form passes a script path first.
      {"script form", kubox_test::cube_obj(1.0), {}, 1.0, 1, 64},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    kubox_test::write_file(dir / "in.obj", c.obj);
    kubox_test::make_dirs(dir / "run/here");
    std::vector<std::string> argv = {bin_path("standin-coacd")};
    // Only this case inserts an extra path before the options, as the interpreter form passes a
    // script path first.
    if (std::string(c.name) == "script form") argv.push_back(dir / "coacd_script.py");
    for (const std::string& a : {std::string("-i"), dir / "in.obj", std::string("-o"), dir / "parts.obj"}) argv.push_back(a);
    for (const std::string& a : c.extra) argv.push_back(a);
    for (const char* a : {"-c", "64", "-pm", "auto", "-pr", "50", "-r", "2000", "-mn", "20", "-mi", "150", "-md", "3",
                          "--seed", "7777", "--pca", "-nm", "-d"}) {
      argv.emplace_back(a);
    }
    // Running in run/here puts the tool's ../remesh.obj at run/remesh.obj, which is checked below.
    const auto run = run_program(argv, dir / "run/here");
    ASSERT_EQ(run.exit_code, 0) << c.name << "\n" << run.err;
    // Like the real tool, it saves the mesh it worked on as ../remesh.obj.
    const double input_volume = total(object_volumes(c.obj));
    EXPECT_NEAR(total(object_volumes(kubox_test::read_file(dir / "run/remesh.obj"))), input_volume, 1e-12) << c.name;
    const std::vector<double> parts = object_volumes(kubox_test::read_file(dir / "parts.obj"));
    EXPECT_GE(parts.size(), c.min_parts) << c.name;
    EXPECT_LE(parts.size(), c.max_parts) << c.name;
    // Each part must have positive volume, so each is closed and wound outward.
    for (double v : parts) EXPECT_GT(v, 0.0) << c.name;
    if (std::string(c.name) == "L shape") {
      // Slivers may add volume to the bisected L but never remove any, and the sum must stay well
      // below the single hull.
      EXPECT_GE(total(parts), c.volume - 1e-9);
      EXPECT_LT(total(parts), 3.1) << "well below the single hull's 3.5";
    } else {
      EXPECT_NEAR(total(parts), c.volume, 1e-9) << c.name;
    }
  }
}

}  // namespace
