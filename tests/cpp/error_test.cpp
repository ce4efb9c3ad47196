/*
 * Checks each AtlasError variant's message text, plus the text and variant index of the
 * BindingError that from_atlas_error derives from it. Each case pairs an error with its expected
 * engine text, its Python-facing text and its binding variant index. A second test pins the index
 * of three AtlasError variants, so inserting or reordering variants before them is caught.
 */
#include <doctest/doctest.h>

#include <cerrno>
#include <vector>

#include "atlas/error.hpp"
#include "py/binding_error.hpp"

using kolma::atlas::AtlasError;
using kolma::atlas::IoError;
using kolma::py::BindingError;

namespace {

// engine_text is expected from message(), python_text from the BindingError's message(), and
// binding_variant from BindingError::value.index().
struct Case {
  AtlasError error;
  const char* engine_text;
  const char* python_text;
  std::size_t binding_variant;  // 0 ProjectNotFound .. 5 Serialization
};

std::vector<Case> cases() {
  // \xff is not valid UTF-8. The last case expects it in both texts as the bytes EF BF BD, the
  // Unicode replacement character.
  std::string bad_path = "dir/bad\xff.py";
  // Several variants share one binding kind. FileNotFound and ProjectRootNotFound both become
  // "Project not found" at index 0. Database, migration, Unavailable, Stale and schema errors all
  // become database errors at index 1.
  return {
      {AtlasError::WalkDirectory{"/r", "boom"}, "Failed to walk directory '/r': boom", "I/O error: Failed to walk /r: boom", 3},
      {AtlasError::ParseFile{"", "Failed to import Python ast module: x"},
       "Failed to parse Python file '': Failed to import Python ast module: x",
       "Parse error in : Failed to import Python ast module: x", 2},
      {AtlasError::Syntax{"a/b.py", 12, "invalid syntax"}, "Syntax error in 'a/b.py' at line 12: invalid syntax",
       "Parse error in a/b.py: Line 12: invalid syntax", 2},
      {AtlasError::Syntax{"a.py", 0, "m"}, "Syntax error in 'a.py' at line 0: m", "Parse error in a.py: Line 0: m", 2},
      {AtlasError::Database{"count", "disk I/O error"}, "Database error in count: disk I/O error",
       "Database error: count: disk I/O error", 1},
      {AtlasError::MigrationFailed{3, 4, "no"}, "Schema migration failed from v3 to v4: no",
       "Database error: Migration failed (v3 -> v4): no", 1},
      {AtlasError::FileNotFound{"x.py"}, "File not found: x.py", "Project not found: x.py", 0},
      {AtlasError::FileTooLarge{"big.py", 2000000, 1048576}, "File 'big.py' exceeds maximum size (2000000 > 1048576 bytes)",
       "I/O error: File big.py too large (2000000 bytes, max 1048576)", 3},
      {AtlasError::InvalidEncoding{"e.py", "bad byte"}, "File 'e.py' has invalid encoding: bad byte",
       "Parse error in e.py: Encoding error: bad byte", 2},
      {AtlasError::ProjectRootNotFound{"/p"}, "Could not detect project root from '/p'", "Project not found: /p", 0},
      {AtlasError::Io{IoError::from_errno(ENOENT)}, "I/O error: No such file or directory (os error 2)",
       "I/O error: No such file or directory (os error 2)", 3},
      {AtlasError::Io{IoError::custom("stream closed")}, "I/O error: stream closed", "I/O error: stream closed", 3},
      {AtlasError::Unavailable{"Access to 'k.pem' is denied by security configuration", false},
       "Atlas unavailable: Access to 'k.pem' is denied by security configuration. The index cannot be guaranteed valid.",
       "Database error: Atlas unavailable: Access to 'k.pem' is denied by security configuration (recoverable: false)", 1},
      {AtlasError::Unavailable{"m", true}, "Atlas unavailable: m. The index cannot be guaranteed valid.",
       "Database error: Atlas unavailable: m (recoverable: true)", 1},
      {AtlasError::Stale{"old"}, "Atlas index is stale: old", "Database error: Index stale: old", 1},
      {AtlasError::IncompatibleSchema{12, 9}, "Schema version 12 is incompatible (expected 9)",
       "Database error: Schema version 12 incompatible (expected 9)", 1},
      {AtlasError::AnalysisConfig{"p.yaml", "bad"}, "Analysis config error in 'p.yaml': bad",
       "Invalid argument: Analysis config error in 'p.yaml': bad", 4},
      {AtlasError::FileNotFound{bad_path}, "File not found: dir/bad\xEF\xBF\xBD.py", "Project not found: dir/bad\xEF\xBF\xBD.py", 0},
  };
}

}  // namespace

TEST_CASE("AtlasError texts and their Python-facing form") {
  for (Case& c : cases()) {
    // CAPTURE prints the engine text on failure, which identifies the failing case.
    CAPTURE(c.engine_text);
    CHECK(c.error.message() == c.engine_text);
    BindingError b = BindingError::from_atlas_error(c.error);
    CHECK(b.message() == c.python_text);
    CHECK(b.value.index() == c.binding_variant);
  }
}

TEST_CASE("AtlasError variants keep their declared order") {
  // index() is the position in the variant's type list, so WalkDirectory at 0, Io at 9 and
  // AnalysisConfig at 13 fix the declared order.
  CHECK(AtlasError(AtlasError::WalkDirectory{}).index() == 0);
  CHECK(AtlasError(AtlasError::Io{}).index() == 9);
  CHECK(AtlasError(AtlasError::AnalysisConfig{}).index() == 13);
}
