#include <doctest/doctest.h>

#include "atlas/analysis/duplicate_detector.hpp"

using kolma::atlas::signature_shape;

TEST_CASE("duplicates: a signature's shape keeps annotations and punctuation, not names") {
  struct Case {
    const char* signature;
    const char* shape;
  };
  const Case cases[] = {
      {"(a: int, b: str) -> bool", "(int,str)->"},
      {"save(self, key: str) -> bool", "(,str)->"},
      {"(self, x: List[int] = None)", "(,List[int]=None)"},
      // A comma inside an annotation ends it.
      {"(m: Dict[str, int])", "(Dict[str,)"},
      // Only U+0020 goes; other white space inside an annotation stays, outside it is dropped.
      {"(a: Dict[\tstr],\tb: \u00e9t\u00e9) -> \u00e9", "(Dict[\tstr],\u00e9t\u00e9)->"},
      {"", ""},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.signature));
    CHECK(signature_shape(c.signature) == c.shape);
  }
}
