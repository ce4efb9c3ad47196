#include "atlas/scanner/unknown_ignore_rules.hpp"

#include "atlas/error.hpp"
#include "core/os_error.hpp"

namespace kolma::atlas {

std::string UnknownIgnoreRules::reason() const {
  if (!file) return core::os_error_text(error);
  return "cannot read ignore file '" + path_to_display(*file) + "': " + core::os_error_text(error);
}

}  // namespace kolma::atlas
