/*
 * Flags names that look like misspellings of known packages, in two independent ways. TypoDetector
 * puts the policy's allowed names and its known typos into one BK-tree, and known_typos_ maps a
 * hit on a typo back to the package it stands for. check_package_typosquat instead compares a
 * lower-cased name with a fixed table of popular packages by bounded edit distance and returns the
 * first entry that is close enough.
 */
#include "firewall/typosquat.hpp"

#include <algorithm>
#include <cmath>

#include "core/unicode_text.hpp"
#include "firewall/edit_distance.hpp"
#include "firewall/unicode_text.hpp"

namespace kolma::firewall {

TypoDetector::TypoDetector(const std::set<std::string>& allowed, const std::vector<KnownTypo>& known_typos) {
  // std::set iterates in byte order, which fixes the tree's shape.
  for (const std::string& name : allowed) tree_.insert(name);
  for (const KnownTypo& record : known_typos) {
    for (const std::string& typo : record.typos) {
      if (typo.empty()) continue;
      known_typos_[typo] = record.actual;
      tree_.insert(typo);
    }
  }
}

std::optional<std::pair<std::string, std::size_t>> TypoDetector::detect(std::string_view name,
                                                                        std::size_t max_distance) const {
  auto found = tree_.find_closest(name, max_distance);
  if (!found) return std::nullopt;
  auto it = known_typos_.find(found->first);
  // A hit on a stored typo returns its actual package together with the distance to the typo text,
  // not the distance to the actual name.
  if (it != known_typos_.end()) return std::make_pair(it->second, found->second);
  return found;
}

const std::vector<std::string_view> kPopularPackages = {
    "requests",   "numpy",        "pandas",  "django",     "flask",    "fastapi",  "tensorflow",
    "pytorch",    "scikit-learn", "matplotlib", "pillow",  "boto3",    "selenium", "beautifulsoup4",
    "sqlalchemy", "celery",       "redis",   "pymongo",    "psycopg2", "cryptography", "pyyaml",
    "pydantic",   "httpx",        "aiohttp", "starlette",  "uvicorn",
};

std::optional<PackageTyposquat> check_package_typosquat(std::string_view package_name) {
  const std::string name = core::lower_full(package_name);
  if (!name.empty() && name.front() == '.') return std::nullopt;
  const std::u32string chars = to_chars(name);
  for (std::string_view candidate : kPopularPackages) {
    if (name == candidate) return std::nullopt;
    const double longer = static_cast<double>(std::max(name.size(), candidate.size()));
    // A distance above a fifth of the longer length (plus one for rounding)
    // cannot reach the 0.8 threshold, so it need not be computed exactly.
    const auto cap = static_cast<std::size_t>(longer / 5.0) + 1;
    const std::u32string table(candidate.begin(), candidate.end());
    const std::size_t d = levenshtein_bounded(chars, table, cap);
    if (d > cap) continue;
    // For "reqests" against "requests", longer is 8 and cap is 8/5+1 = 2. The distance is 1, so
    // the similarity is 1 - 1/8 = 0.875 and the name is reported. The distance counts characters
    // while longer counts bytes. A distance of 0 cannot occur here because an equal name has
    // already returned.
    const double similarity = 1.0 - static_cast<double>(d) / longer;
    if (similarity >= 0.8 && similarity < 1.0) return PackageTyposquat{std::string(candidate), similarity};
  }
  return std::nullopt;
}

}  // namespace kolma::firewall
