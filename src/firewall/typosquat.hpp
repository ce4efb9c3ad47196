// Typosquat detection: names one or two keystrokes away from a package the
// policy knows (for imports), and from a fixed table of widely used packages
// (for package names, independent of any policy).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "firewall/bk_tree.hpp"
#include "firewall/policy.hpp"

namespace kolma::firewall {

class TypoDetector {
 public:
  // The allowed names go into the tree first, in byte order (the first is
  // the root), then every known typo in policy order. A later record for
  // the same typo text decides its intended package.
  TypoDetector(const std::set<std::string>& allowed, const std::vector<KnownTypo>& known_typos);

  // The package the name most likely stands for, with the distance to the
  // nearest stored word: a known typo stands for its actual package.
  std::optional<std::pair<std::string, std::size_t>> detect(std::string_view name, std::size_t max_distance) const;

  bool is_empty() const { return tree_.empty(); }
  const BkTree& tree() const { return tree_; }

 private:
  std::unordered_map<std::string, std::string> known_typos_;  // typo -> actual
  BkTree tree_;
};

// The widely used packages a package name is compared with, in order.
extern const std::vector<std::string_view> kPopularPackages;

struct PackageTyposquat {
  std::string intended_package;
  double similarity;
};

// Whether a package name looks like a misspelling of a popular package:
// the first table name whose similarity (1 - distance / longer byte length)
// lies in [0.8, 1.0). The name is lower-cased first; a name equal to a table
// name, and a relative name (leading "."), are never typosquats.
std::optional<PackageTyposquat> check_package_typosquat(std::string_view package_name);

}  // namespace kolma::firewall
