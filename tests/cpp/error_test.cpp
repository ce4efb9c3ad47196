#include <doctest/doctest.h>

#include "atlas/error.hpp"

using kolma::atlas::AtlasError;

TEST_CASE("AtlasError texts") {
  CHECK(AtlasError(AtlasError::Syntax{"a.py", 0, "bad"}).message() == "Syntax error in 'a.py' at line 0: bad");
}
