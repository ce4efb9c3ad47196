// Small text and path helpers shared by the span queries and the hybrid
// span search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolma::atlas {

// `path` without the leading components of `root`, or nothing when `root`
// is not a leading run of its components. Purely textual.
std::optional<std::filesystem::path> below_root(const std::filesystem::path& path, const std::filesystem::path& root);

// The path below the root, or the whole path when it does not lie below it.
inline std::filesystem::path relative_to_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto below = below_root(path, root);
  return below ? std::move(*below) : path;
}

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The Unicode lower-case mapping of each character (capital I with dot above
// becomes "i" and a combining dot); invalid UTF-8 is replaced first.
std::string to_lower_text(std::string_view text);

// Line numbers are 32-bit in a hit; a larger count saturates.
inline uint32_t clamp_line(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

}  // namespace kolma::atlas
