#include "core/config.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

#include <toml++/toml.h>


namespace kolma::core {
namespace {

using ReadResult = std::expected<void, std::string>;

// One known key of a section: its name and how to read it into the record.
struct Key {
  std::string_view name;
  std::function<ReadResult(const toml::node&)> read;
};

std::unexpected<std::string> mismatch(std::string_view key, std::string_view expected) {
  return std::unexpected<std::string>(std::string(key) + ": expected " + std::string(expected));
}

Key text(std::string_view name, std::string& out) {
  return {name, [name, &out](const toml::node& node) -> ReadResult {
            const auto* s = node.as_string();
            if (s == nullptr) return mismatch(name, "a string");
            out = s->get();
            return {};
          }};
}

Key text_list(std::string_view name, std::vector<std::string>& out) {
  return {name, [name, &out](const toml::node& node) -> ReadResult {
            const auto* array = node.as_array();
            if (array == nullptr) return mismatch(name, "an array of strings");
            std::vector<std::string> items;
            items.reserve(array->size());
            for (const toml::node& element : *array) {
              const auto* s = element.as_string();
              if (s == nullptr) return mismatch(name, "an array of strings");
              items.push_back(s->get());
            }
            out = std::move(items);
            return {};
          }};
}

// Reads a non-negative integer no larger than `max`.
std::expected<std::uint64_t, std::string> unsigned_value(std::string_view name, const toml::node& node,
                                                         std::uint64_t max) {
  const auto* i = node.as_integer();
  if (i == nullptr) return mismatch(name, "an integer");
  const std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return mismatch(name, "an integer in range");
  return static_cast<std::uint64_t>(v);
}

Key size(std::string_view name, std::size_t& out) {
  return {name, [name, &out](const toml::node& node) -> ReadResult {
            auto v = unsigned_value(name, node, std::numeric_limits<std::size_t>::max());
            if (!v) return std::unexpected(std::move(v.error()));
            out = static_cast<std::size_t>(*v);
            return {};
          }};
}

Key u64(std::string_view name, std::uint64_t& out) {
  return {name, [name, &out](const toml::node& node) -> ReadResult {
            auto v = unsigned_value(name, node, std::numeric_limits<std::uint64_t>::max());
            if (!v) return std::unexpected(std::move(v.error()));
            out = *v;
            return {};
          }};
}

Key boolean(std::string_view name, bool& out) {
  return {name, [name, &out](const toml::node& node) -> ReadResult {
            const auto* b = node.as_boolean();
            if (b == nullptr) return mismatch(name, "a boolean");
            out = b->get();
            return {};
          }};
}

// A float, or an integer taken as its float value.
Key f64(std::string_view name, double& out) {
  return {name, [name, &out](const toml::node& node) -> ReadResult {
            if (const auto* f = node.as_floating_point()) {
              out = f->get();
              return {};
            }
            if (const auto* i = node.as_integer()) {
              out = static_cast<double>(i->get());
              return {};
            }
            return mismatch(name, "a number");
          }};
}

Key optional_path(std::string_view name, std::optional<std::filesystem::path>& out) {
  return {name, [name, &out](const toml::node& node) -> ReadResult {
            const auto* s = node.as_string();
            if (s == nullptr) return mismatch(name, "a path string");
            out = std::filesystem::path(s->get());
            return {};
          }};
}

// A section is normally a table of keys; written as an array it is read by
// position in the section's key order, missing trailing positions keeping
// their defaults and surplus positions being an error.
ReadResult read_section(std::string_view section, const toml::node& node, std::span<const Key> keys) {
  if (const auto* table = node.as_table()) {
    for (const auto& [name, value] : *table) {
      for (const Key& key : keys) {
        if (key.name == name.str()) {
          if (auto r = key.read(value); !r) return std::unexpected(std::string(section) + "." + r.error());
          break;
        }
      }
    }
    return {};
  }
  if (const auto* array = node.as_array()) {
    if (array->size() > keys.size()) {
      return std::unexpected(std::string(section) + ": array has more than " + std::to_string(keys.size()) +
                             " elements");
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (auto r = keys[i].read(*array->get(i)); !r) {
        return std::unexpected(std::string(section) + "." + r.error());
      }
    }
    return {};
  }
  return std::unexpected(std::string(section) + ": expected a table");
}

}  // namespace

std::expected<Config, std::string> Config::from_toml(const toml::table& document) {
  Config config;
  AtlasConfig& a = config.atlas;
  SecurityConfig& s = config.security;
  LoggingConfig& l = config.logging;
  FirewallConfig& f = config.firewall;
  GovernanceConfig& g = config.governance;

  const Key atlas_keys[] = {
      text_list("ignore_patterns", a.ignore_patterns),
      size("max_file_size", a.max_file_size),
      size("parallel_workers", a.parallel_workers),
      text("db_filename", a.db_filename),
      boolean("incremental", a.incremental),
      boolean("extract_docstrings", a.extract_docstrings),
      boolean("detect_endpoints", a.detect_endpoints),
      boolean("detect_contracts", a.detect_contracts),
      boolean("auto_scan_on_first_search", a.auto_scan_on_first_search),
      boolean("track_git_commit", a.track_git_commit),
  };
  const Key security_keys[] = {
      text_list("allowed_extensions", s.allowed_extensions),
      text_list("denied_extensions", s.denied_extensions),
      text_list("denied_directories", s.denied_directories),
      text_list("denied_file_patterns", s.denied_file_patterns),
      boolean("strict_mode", s.strict_mode),
  };
  const Key logging_keys[] = {
      text("level", l.level),
      text("format", l.format),
      boolean("include_location", l.include_location),
      boolean("include_target", l.include_target),
  };
  const Key firewall_keys[] = {
      boolean("enabled", f.enabled),
      optional_path("allowed_deps_file", f.allowed_deps_file),
      optional_path("blocked_deps_file", f.blocked_deps_file),
      boolean("typosquat_detection", f.typosquat_detection),
      f64("typosquat_threshold", f.typosquat_threshold),
  };
  const Key governance_keys[] = {
      boolean("require_index", g.require_index),
      text_list("critical_paths", g.critical_paths),
      size("min_artifacts_per_critical_path", g.min_artifacts_per_critical_path),
      boolean("fail_closed_on_unavailable", g.fail_closed_on_unavailable),
      u64("max_index_age_seconds", g.max_index_age_seconds),
  };

  struct Section {
    std::string_view name;
    std::span<const Key> keys;
  };
  const Section sections[] = {
      {"atlas", atlas_keys},       {"security", security_keys},     {"logging", logging_keys},
      {"firewall", firewall_keys}, {"governance", governance_keys},
  };

  for (const auto& [name, value] : document) {
    for (const Section& section : sections) {
      if (section.name == name.str()) {
        if (auto r = read_section(section.name, value, section.keys); !r) {
          return std::unexpected(std::move(r.error()));
        }
        break;
      }
    }
  }
  return config;
}

Config Config::load(const std::filesystem::path& canonical_root, const ReadPermit& permits) {
  const std::filesystem::path path = canonical_root / ".kolma" / "config.toml";
  try {
    auto text = read_settings_file(path, canonical_root, permits);
    if (!text) return Config{};
    toml::table document = toml::parse(std::string_view(*text));
    auto config = from_toml(document);
    if (!config) return Config{};
    return std::move(*config);
  } catch (...) {
    // Syntax errors (toml::parse_error) and allocation failures alike: the
    // configuration is optional, so the defaults stand in for it.
    return Config{};
  }
}

}  // namespace kolma::core
