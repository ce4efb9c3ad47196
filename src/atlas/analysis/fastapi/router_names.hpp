// How the FastAPI reports name a router. A router is one variable of one
// module: the usual layout declares a `router` in every module, and those
// are as many routers.
#pragma once

#include <string>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

struct RouterKey {
  std::string module;    // empty for a router that no module declares
  std::string variable;

  auto operator<=>(const RouterKey&) const = default;
};

// One name per key, in order: the variable where no other key of a module
// uses it, else "<module>.<variable>". Fails only when interrupted.
Result<std::vector<std::string>> router_names(const std::vector<RouterKey>& keys, InterruptCheck& check);

}  // namespace kolma::atlas
