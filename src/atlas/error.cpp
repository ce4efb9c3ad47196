/*
 * Turns engine errors into user-facing text. IoError renders an OS error number through the core
 * helpers, or falls back to its free description when it has none. AtlasError::message dispatches
 * on the variant's alternative to a Formatter overload that fixes each message's wording. Every
 * path goes through path_to_display, so invalid UTF-8 in a path cannot break the text.
 */
#include "atlas/error.hpp"

#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {

// Only the system and generic categories carry errno values. A number from any other category
// would be misread as one, so its message text is kept instead.
IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return custom(ec.message());
}

std::string IoError::to_string() const {
  // A zero os_errno marks a custom error, so the description is the whole text.
  if (os_errno == 0) return description;
  // Out of descriptors says nothing of the file, only of the moment: the
  // limit reached is what the reader needs.
  if (core::out_of_descriptors(os_errno)) return core::out_of_descriptors_text(os_errno);
  return core::os_error_text(os_errno);
}

std::string path_to_display(const std::filesystem::path& p) { return core::lossy_utf8(p.native()); }

namespace {
std::string q(const std::filesystem::path& p) { return path_to_display(p); }

// There is one overload per variant alternative. std::visit does not compile if an alternative
// lacks one, so each new error kind needs its wording added here.
struct Formatter {
  std::string operator()(const AtlasError::WalkDirectory& e) const {
    return "Failed to walk directory '" + q(e.path) + "': " + e.message;
  }
  std::string operator()(const AtlasError::ParseFile& e) const {
    return "Failed to parse Python file '" + q(e.path) + "': " + e.message;
  }
  std::string operator()(const AtlasError::Syntax& e) const {
    return "Syntax error in '" + q(e.file) + "' at line " + std::to_string(e.line) + ": " + e.message;
  }
  std::string operator()(const AtlasError::Database& e) const {
    return "Database error in " + e.operation + ": " + e.message;
  }
  std::string operator()(const AtlasError::MigrationFailed& e) const {
    // Migrating from 3 to 5 reads "Schema migration failed from v3 to v5: " followed by the
    // message.
    return "Schema migration failed from v" + std::to_string(e.from) + " to v" + std::to_string(e.to) + ": " + e.message;
  }
  std::string operator()(const AtlasError::FileNotFound& e) const { return "File not found: " + q(e.path); }
  std::string operator()(const AtlasError::FileTooLarge& e) const {
    // A size of 2000000 against a max of 1048576 reads "exceeds maximum size (2000000 > 1048576
    // bytes)".
    return "File '" + q(e.path) + "' exceeds maximum size (" + std::to_string(e.size) + " > " +
           std::to_string(e.max) + " bytes)";
  }
  std::string operator()(const AtlasError::InvalidEncoding& e) const {
    return "File '" + q(e.path) + "' has invalid encoding: " + e.message;
  }
  std::string operator()(const AtlasError::ProjectRootNotFound& e) const {
    return "Could not detect project root from '" + q(e.path) + "'";
  }
  std::string operator()(const AtlasError::Io& e) const { return "I/O error: " + e.error.to_string(); }
  std::string operator()(const AtlasError::Unavailable& e) const {
    // The fixed suffix is added after every Unavailable message, whether or not it is recoverable.
    return "Atlas unavailable: " + e.message + ". The index cannot be guaranteed valid.";
  }
  std::string operator()(const AtlasError::Stale& e) const { return "Atlas index is stale: " + e.message; }
  std::string operator()(const AtlasError::IncompatibleSchema& e) const {
    return "Schema version " + std::to_string(e.found) + " is incompatible (expected " +
           std::to_string(e.expected) + ")";
  }
  std::string operator()(const AtlasError::AnalysisConfig& e) const {
    return "Analysis config error in '" + q(e.path) + "': " + e.message;
  }
  std::string operator()(const AtlasError::Interrupted& e) const { return "Interrupted: " + e.reason; }
};
}  // namespace

std::string AtlasError::message() const { return std::visit(Formatter{}, value); }

}  // namespace kolma::atlas
