// Entry point of Python source extraction: one file in, one ParsedFile out,
// through the host interpreter's own `ast` module.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "atlas/error.hpp"
#include "atlas/parser/parsed_file.hpp"
#include "core/project_files.hpp"

namespace kolma::atlas {

namespace parser {
class Ast;
}

class PythonParser {
 public:
  // Proves that the host can import `ast`; the parser starts with an empty
  // cache. With `files`, every file is read through that gate as a file a
  // project walk listed (its callers', judged by name), no directory link on
  // its way passed through; without, as named.
  static Result<PythonParser> create(std::optional<core::ProjectFiles> files = std::nullopt);

  // Parses one file. An unchanged file seen before by this parser under the
  // same path is answered from the cache with empty lists.
  Result<ParsedFile> parse_file(const std::filesystem::path& path);

 private:
  PythonParser() = default;

  // Node classes of the host `ast`, looked up at the first parse and again
  // only if the host hands out a different `ast` module.
  struct AstRelease {
    void operator()(parser::Ast* ast) const noexcept;
  };
  std::unique_ptr<parser::Ast, AstRelease> ast_;
  std::optional<core::ProjectFiles> files_;

  struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const noexcept {
      return std::filesystem::hash_value(p);
    }
  };
  // Path as the caller passed it -> content hash last parsed there.
  std::unordered_map<std::filesystem::path, std::string, PathHash> parse_cache_;
};

// Line number of a host parse-error text: the digits after the first
// "line ", 0 when they are missing, run to the end or overflow 32 bits.
uint32_t syntax_error_line(std::string_view text);

}  // namespace kolma::atlas
