// The single error type of the index engine and its parser. Every fallible
// engine operation returns std::expected<T, AtlasError>; nothing throws.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

namespace kolma::atlas {

// An I/O failure kept by value: either an operating-system error number or a
// free description for failures that do not come from the OS.
struct IoError {
  int os_errno = 0;          // 0 when the failure has no OS error number
  std::string description;   // used only when os_errno == 0

  static IoError from_errno(int e) { return IoError{e, {}}; }
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }
  // "No such file or directory (os error 2)" or the free description.
  std::string to_string() const;
};

// Path fields are written with invalid UTF-8 replaced by U+FFFD.
std::string path_to_display(const std::filesystem::path& p);

struct AtlasError {
  struct WalkDirectory { std::filesystem::path path; std::string message; };
  // `os_errno`: the system's error when the file could not be read, else 0.
  struct ParseFile { std::filesystem::path path; std::string message; int os_errno = 0; };
  struct Syntax { std::filesystem::path file; uint32_t line; std::string message; };
  // `code` is SQLite's extended result code, 0 when the failure is not one
  // SQLite reported (see storage/database_error.hpp).
  struct Database { std::string operation; std::string message; int code = 0; };
  struct MigrationFailed { uint32_t from; uint32_t to; std::string message; };
  struct FileNotFound { std::filesystem::path path; };
  struct FileTooLarge { std::filesystem::path path; std::size_t size; std::size_t max; };
  struct InvalidEncoding { std::filesystem::path path; std::string message; };
  struct ProjectRootNotFound { std::filesystem::path path; };
  struct Io { IoError error; };
  struct Unavailable { std::string message; bool recoverable; };
  struct Stale { std::string message; };
  struct IncompatibleSchema { uint32_t found; uint32_t expected; };
  struct AnalysisConfig { std::filesystem::path path; std::string message; };
  // The host raised an exception that ends the operation (see core/host_interrupt.hpp).
  struct Interrupted { std::string reason; };

  using Variant = std::variant<WalkDirectory, ParseFile, Syntax, Database, MigrationFailed,
                               FileNotFound, FileTooLarge, InvalidEncoding, ProjectRootNotFound,
                               Io, Unavailable, Stale, IncompatibleSchema, AnalysisConfig, Interrupted>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  AtlasError(V&& v) : value(std::forward<V>(v)) {}

  std::size_t index() const { return value.index(); }
  template <class V> bool is() const { return std::holds_alternative<V>(value); }
  template <class V> const V* get_if() const { return std::get_if<V>(&value); }

  // The fixed message text of the variant.
  std::string message() const;

  // Shorthands for the most common producers.
  static AtlasError database(std::string operation, std::string message) {
    return Database{std::move(operation), std::move(message)};
  }
  static AtlasError parse_file(std::filesystem::path path, std::string message) {
    return ParseFile{std::move(path), std::move(message)};
  }
  static AtlasError io(IoError e) { return Io{std::move(e)}; }
};

template <class T>
using Result = std::expected<T, AtlasError>;
using Status = std::expected<void, AtlasError>;

inline std::unexpected<AtlasError> fail(AtlasError e) { return std::unexpected<AtlasError>(std::move(e)); }

}  // namespace kolma::atlas
