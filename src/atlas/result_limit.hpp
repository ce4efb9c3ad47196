// Caps on how many entries one result may hold. A hostile repository can
// shape its code so that a report lists a product of two inputs (every call
// path through a cycle, every pair of a call and a policy pattern); past the
// cap the call fails with a Database error naming the limit instead of
// running the process out of memory. Each cap sits far above what real
// projects produce (the standard library, sympy) and keeps a result well
// under a gigabyte.
#pragma once

#include <cstddef>
#include <string>

#include "atlas/error.hpp"

namespace kolma::atlas {

struct ResultLimit {
  const char* operation;  // the failing operation, as Database errors name it
  const char* entries;    // what is counted, plural ("cycle path entries")
  std::size_t max;

  // Fails once `count` entries would pass the cap.
  Status admit(std::size_t count) const {
    if (count <= max) return {};
    return fail(AtlasError::database(operation, std::string("the result exceeds the internal limit of ") +
                                                    std::to_string(max) + " " + entries));
  }
};

}  // namespace kolma::atlas
