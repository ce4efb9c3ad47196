// The project configuration, read from `<root>/.kolma/config.toml`.
//
// Every field has a default (the member initialisers below), so `Config{}` is
// the complete default configuration. Loading never fails: a missing file or
// any read, syntax or type error anywhere in it gives `Config{}` as a whole,
// never a mix of file values and defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/settings_file.hpp"

// Only config.cpp needs the TOML reader itself; a declaration keeps toml++
// out of every file that merely reads the configuration.
namespace toml {
inline namespace v3 {
class table;
}  // namespace v3
}  // namespace toml

namespace kolma::core {

struct AtlasConfig {
  std::vector<std::string> ignore_patterns{"__pycache__", ".venv",         "venv",
                                           "node_modules", ".git",         ".tox",
                                           ".pytest_cache", ".mypy_cache", "*.egg-info"};
  std::size_t max_file_size = 1000000;  // bytes
  std::size_t parallel_workers = 4;
  std::string db_filename = "atlas.sqlite";
  bool incremental = true;
  bool extract_docstrings = true;
  bool detect_endpoints = true;
  bool detect_contracts = true;
  bool auto_scan_on_first_search = true;
  bool track_git_commit = true;

  bool operator==(const AtlasConfig&) const = default;
};

struct SecurityConfig {
  // Extensions are written without the leading dot.
  std::vector<std::string> allowed_extensions{"py", "pyi", "md", "rst", "txt", "yaml", "yml", "toml", "json"};
  std::vector<std::string> denied_extensions{"pem", "key", "crt", "p12", "pfx", "jks", "keystore"};
  std::vector<std::string> denied_directories{"secrets", "certs", "certificates", "private", ".ssh"};
  std::vector<std::string> denied_file_patterns{".env",    ".env.*",  "*.secret",   "*.secrets",
                                                "id_rsa*", "id_ed25519*", "*password*", "*credentials*"};
  bool strict_mode = false;

  bool operator==(const SecurityConfig&) const = default;
};

// Kept and type-checked, but the log output is set up by init_logging alone.
struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  bool include_location = false;
  bool include_target = true;

  bool operator==(const LoggingConfig&) const = default;
};

// Kept and type-checked; the firewall reads its own policy file instead.
struct FirewallConfig {
  bool enabled = false;
  std::optional<std::filesystem::path> allowed_deps_file;
  std::optional<std::filesystem::path> blocked_deps_file;
  bool typosquat_detection = true;
  double typosquat_threshold = 0.8;

  bool operator==(const FirewallConfig&) const = default;
};

// Kept and type-checked; nothing consults it.
struct GovernanceConfig {
  bool require_index = false;
  std::vector<std::string> critical_paths;
  std::size_t min_artifacts_per_critical_path = 1;
  bool fail_closed_on_unavailable = false;
  std::uint64_t max_index_age_seconds = 0;

  bool operator==(const GovernanceConfig&) const = default;
};

struct Config {
  AtlasConfig atlas;
  SecurityConfig security;
  LoggingConfig logging;
  FirewallConfig firewall;
  GovernanceConfig governance;

  bool operator==(const Config&) const = default;

  // Reads `<canonical_root>/.kolma/config.toml`. Never fails and logs nothing:
  // any failure gives the complete default configuration, and so does a file
  // outside the project or one that `permits` refuses (read_settings_file).
  static Config load(const std::filesystem::path& canonical_root, const ReadPermit& permits);

  // Builds a configuration from a parsed document. Keys and sections it does
  // not know are ignored; a left-out key keeps its default. Any type or range
  // mismatch fails the whole document, with a text naming the offending key.
  static std::expected<Config, std::string> from_toml(const toml::table& document);
};

}  // namespace kolma::core
