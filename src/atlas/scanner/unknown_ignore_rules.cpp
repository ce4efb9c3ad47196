/*
 * Sorts a load error into the bound it stands for: the rule-room code becomes HeldRules, EFBIG
 * becomes FileSize, and any other error stays the system's. It also words why a chain failed.
 */
#include "atlas/scanner/unknown_ignore_rules.hpp"

#include <string>

#include "atlas/error.hpp"
#include "atlas/scanner/file_bytes.hpp"
#include "atlas/scanner/gitignore.hpp"
#include "core/os_error.hpp"

namespace kolma::atlas {

UnknownIgnoreRules UnknownIgnoreRules::of_file(std::filesystem::path file, int error) {
  if (error == kRulesPastRoom) return too_many_rules(std::move(file));
  if (error == EFBIG) return too_large(std::move(file));
  return {std::move(file), error};
}

std::string UnknownIgnoreRules::reason() const {
  const auto shown = [this] { return path_to_display(file.value_or(std::filesystem::path())); };
  switch (past) {
    case Bound::HeldRules:
      // Shifting by 20 divides bytes by 1024*1024, so 1 << 30 shows as 1024 MiB.
      return "the rules of ignore file '" + shown() + "' would bring the ignore rules in force here past " +
             std::to_string(kMaxHeldRuleBytes >> 20) + " MiB of memory, the most one walk holds at once";
    case Bound::FileSize:
      return "ignore file '" + shown() + "' is larger than " + std::to_string(kMaxConsultedFileSize >> 20) +
             " MiB, the most a walk reads of one file";
    case Bound::None:
      break;
  }
  if (!file) return core::os_error_text(error);
  return "cannot read ignore file '" + path_to_display(*file) + "': " + core::os_error_text(error);
}

}  // namespace kolma::atlas
