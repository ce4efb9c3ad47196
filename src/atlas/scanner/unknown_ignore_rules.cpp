#include "atlas/scanner/unknown_ignore_rules.hpp"

#include <string>

#include "atlas/error.hpp"
#include "core/os_error.hpp"

namespace kolma::atlas {

std::string UnknownIgnoreRules::reason() const {
  if (past_room) {
    return "the rules of ignore file '" + path_to_display(file.value_or(std::filesystem::path())) +
           "' would bring the ignore rules in force here past " + std::to_string(kMaxHeldRuleBytes >> 20) +
           " MiB of memory, the most one walk holds at once";
  }
  if (!file) return core::os_error_text(error);
  return "cannot read ignore file '" + path_to_display(*file) + "': " + core::os_error_text(error);
}

}  // namespace kolma::atlas
