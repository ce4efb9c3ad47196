// The top-level module names of the Python standard library, as the
// validator's standard-library set is built from them.
#pragma once

#include <string_view>

namespace kolma::firewall {

// One name per line, each followed by a line feed.
extern const std::string_view kStdlibModules;

}  // namespace kolma::firewall
