/*
 * Finds the user's global git excludes file: it reads ~/.gitconfig and then the XDG config file,
 * takes core.excludesFile from the first that sets a non-empty value, and otherwise falls back to
 * git/ignore under the XDG directory. git_config_excludes_file scans the text in one pass,
 * tracking whether the current section is core and keeping the last excludesfile value seen there.
 * global_git_excludes_file runs it over each config file and expands a leading tilde.
 */
#include "atlas/scanner/git_excludes.hpp"

#include <cctype>
#include <cstdlib>

#include "atlas/scanner/file_bytes.hpp"
#include "core/os_error.hpp"

namespace kolma::atlas {
namespace {

// A newline is not a blank here: the parser treats it as the end of an entry.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Lowers ASCII letters only, whatever the C locale, so section and key names compare without
// regard to case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An unset variable and an empty one both count as unset, so an empty HOME gives no home.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

// A reader for the subset of git's configuration syntax that can carry
// `core.excludesFile`: `[section]` headers (`[core "sub"]` and `[core.sub]`
// are other sections), `key = value` lines, `#`/`;` comments, double quotes,
// the escapes \" \\ \n \t \b, and backslash line continuation.
std::optional<std::string> git_config_excludes_file(std::string_view text) {
  std::optional<std::string> found;
  bool in_core = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Stops on the newline itself, which the main loop then steps over.
  auto skip_to_eol = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  while (i < n) {
    const char c = text[i];
    if (is_blank(c) || c == '\n') {
      ++i;
    } else if (c == '#' || c == ';') {
      skip_to_eol();
    } else if (c == '[') {
      const std::size_t close = text.find(']', i);
      if (close == std::string_view::npos) return found;  // git rejects the file from here on
      std::string_view header = text.substr(i + 1, close - i - 1);
      while (!header.empty() && is_blank(header.front())) header.remove_prefix(1);
      while (!header.empty() && is_blank(header.back())) header.remove_suffix(1);
      // Only a header that is exactly `core` after trimming counts; `[core "x"]` lowers to other
      // text and leaves in_core false, so keys below it are ignored.
      in_core = ascii_lower(header) == "core";
      i = close + 1;
    } else {
      const std::size_t key_start = i;
      while (i < n && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-')) ++i;
      const std::string key = ascii_lower(text.substr(key_start, i - key_start));
      // Key characters are letters, digits and '-'; a line that starts with anything else gives an
      // empty key and is dropped whole.
      if (key.empty()) {
        skip_to_eol();
        continue;
      }
      while (i < n && is_blank(text[i])) ++i;
      if (i >= n || text[i] != '=') {
        // A bare key is a boolean; it names no file.
        skip_to_eol();
        continue;
      }
      ++i;
      while (i < n && is_blank(text[i])) ++i;
      // Unquoted blanks wait in pending_blanks until a later character arrives, so inner blanks
      // stay and trailing ones vanish: `a b  ` gives `a b`.
      std::string value, pending_blanks;
      bool quoted = false;
      while (i < n) {
        const char v = text[i];
        // Inside quotes a newline is kept and the value goes on past it.
        if (v == '\n' && !quoted) break;
        if (!quoted && (v == '#' || v == ';')) {
          skip_to_eol();
          break;
        }
        // Escapes work inside and outside quotes; an unlisted one keeps its character, so `\x`
        // gives x. A backslash that ends the text is taken literally below.
        if (v == '\\' && i + 1 < n) {
          const char e = text[i + 1];
          i += 2;
          // The backslash and newline both vanish; blanks still pending stay pending.
          if (e == '\n') continue;  // line continuation
          value += pending_blanks;
          pending_blanks.clear();
          switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'b': value += '\b'; break;
            default: value += e; break;
          }
          continue;
        }
        ++i;
        // Each quote is dropped and flushes the pending blanks, so `a ""` keeps its space.
        if (v == '"') {
          quoted = !quoted;
          value += pending_blanks;
          pending_blanks.clear();
        } else if (!quoted && is_blank(v)) {
          pending_blanks += v;
        } else {
          value += pending_blanks;
          pending_blanks.clear();
          value += v;
        }
      }
      // Assigned on every match, so within one file the last excludesfile in a core section wins,
      // even an empty one.
      if (in_core && key == "excludesfile") found = std::move(value);
    }
  }
  return found;
}

std::expected<std::optional<std::filesystem::path>, int> global_git_excludes_file() {
  const std::optional<std::string> home = env("HOME");
  std::optional<std::filesystem::path> config_home;
  if (auto xdg = env("XDG_CONFIG_HOME")) config_home = std::filesystem::path(*xdg);
  else if (home) config_home = std::filesystem::path(*home) / ".config";

  // ~/.gitconfig is read after the XDG file by git, so its setting wins.
  std::optional<std::filesystem::path> configs[2];
  if (home) configs[0] = std::filesystem::path(*home) / ".gitconfig";
  if (config_home) configs[1] = *config_home / "git" / "config";
  for (const auto& config : configs) {
    if (!config) continue;
    const FileBytes text = read_file_bytes(*config);
    // Only running out of descriptors aborts; a missing or unreadable config is passed over like
    // one that sets nothing.
    if (text.failed() && core::out_of_descriptors(text.error)) return std::unexpected(text.error);
    if (!text.bytes) continue;
    auto value = git_config_excludes_file(*text.bytes);
    // An empty value does not end the search: the next file, or the default, is tried.
    if (!value || value->empty()) continue;
    // Only `~` and `~/...` expand, `~user/...` stays as written: `~/ig` with HOME=/h gives /h/ig.
    if (*value == "~" || value->starts_with("~/")) {
      // Without HOME a tilde path names no file, and the search stops here instead of trying the
      // next config.
      if (!home) return std::optional<std::filesystem::path>{};
      return std::filesystem::path(*home + value->substr(1));
    }
    return std::filesystem::path(*value);
  }
  // Nothing set it: the default under the XDG directory, returned whether or not the file exists.
  if (config_home) return *config_home / "git" / "ignore";
  return std::optional<std::filesystem::path>{};
}

}  // namespace kolma::atlas
