/*
 * Pins the rule for whether a module built for one Python major.minor version may load in a
 * running interpreter, given the interpreter's full version text, and the exact error message used
 * when it may not.
 */
#include "quarn/module/bindings/version_check.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
  const char* compiled;
  const char* runtime;
  bool accepted;
};

// Each rejected case guards a prefix trap: 3.1 is shorter than 3.11, 3.110 and 3.100 continue with
// another digit, 2.10 differs in the major part, and an empty version never matches.
TEST(ModuleVersionCheck, AcceptsOnlyTheBuiltForMinorVersion) {
  const VersionCase cases[] = {
      {"3.11", "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
      {"3.11", "3.11", true},
      {"3.11", "3.11+", true},
      {"3.10", "3.10.12 (main)", true},
      {"3.11", "3.1", false},
      {"3.11", "3.110.0", false},
      {"3.11", "3.12.0 (main)", false},
      {"3.10", "3.1.0", false},
      {"3.10", "3.100", false},
      {"3.10", "2.10.1", false},
      {"3.10", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kubox_quarn::interpreter_version_matches(c.compiled, c.runtime), c.accepted)
        << c.compiled << " vs " << c.runtime;
  }
}

TEST(ModuleVersionCheck, MismatchMessageNamesBothVersions) {
  EXPECT_EQ(kubox_quarn::version_mismatch_message("3.11", "3.12.1 (main)"),
            "Python version mismatch: module was compiled for Python 3.11, but the "
            "interpreter version is incompatible: 3.12.1 (main).");
}

}  // namespace
