/*
 * Finds design patterns among artifacts by naming rules: class and method artifacts are grouped
 * under their class name, and the function-like artifacts of each file with at least three of them
 * form a module group. Each group becomes a NamedGroup of lower-cased names, six passes append
 * findings to one list, and findings below the minimum confidence are dropped last. Every grouping
 * and pass steps the interrupt check, so Ctrl-C fails the whole detection.
 */
#include "atlas/analysis/pattern_detector.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"
#include "core/unicode_text.hpp"

namespace kolma::atlas {

namespace {

// Each list is tried in this order: it is the order of a finding's
// indicators, and the first singleton word that matches ends that test.
constexpr std::array<std::string_view, 8> kCrudVerbs = {"create", "read",   "get",  "update",
                                                        "delete", "remove", "list", "find"};
// Name words are searched anywhere in the lower-cased group name, method words anywhere in the
// joined member names.
constexpr std::array<std::string_view, 4> kRepositoryNameWords = {"repository", "repo", "dao", "store"};
constexpr std::array<std::string_view, 7> kRepositoryMethodWords = {"find",    "save",  "delete", "get_by",
                                                                    "find_by", "query", "fetch"};
constexpr std::array<std::string_view, 3> kFactoryNameWords = {"factory", "builder", "creator"};
// These are tested only at the start of a member name, so "recreate" gives no "create" here.
constexpr std::array<std::string_view, 6> kFactoryPrefixes = {"create", "make",         "build",
                                                              "new",    "get_instance", "produce"};
// These must end the lower-cased group name: "OrderService" qualifies, "ServiceLocator" does not.
constexpr std::array<std::string_view, 4> kServiceSuffixes = {"service", "manager", "handler", "controller"};
// Member names are compared in lower case, so getInstance is tested as getinstance.
constexpr std::array<std::string_view, 4> kSingletonWords = {"get_instance", "instance", "_instance", "getinstance"};

// A group as the passes read it: its names lower-cased once, and the member
// names in one text, each preceded by a NUL, so that a word is searched for
// once per group (no word holds a NUL, so no hit spans two names).
struct NamedGroup {
  std::string name;
  std::string lower_name;
  std::string file_path;  // of the first member
  std::vector<const Artifact*> members;
  // For members "Get" and "save" this holds "\0get\0save", and name_starts holds 1 and 5.
  std::string member_names;
  std::vector<std::size_t> name_starts;  // where each member's name begins in member_names

  std::string_view member_name(std::size_t i) const {
    // A name ends one byte before the next start, where the NUL sits, or at the text's end for the
    // last: member 0 above spans bytes 1 to 4.
    const std::size_t end = i + 1 < name_starts.size() ? name_starts[i + 1] - 1 : member_names.size();
    return std::string_view(member_names).substr(name_starts[i], end - name_starts[i]);
  }
};

NamedGroup named_group(std::string name, std::vector<const Artifact*> members, std::string file_path) {
  NamedGroup g;
  // Lowered before name is moved from below.
  g.lower_name = core::lower_full(name);
  g.name = std::move(name);
  g.file_path = std::move(file_path);
  g.name_starts.reserve(members.size());
  for (const Artifact* a : members) {
    g.member_names.push_back('\0');
    g.name_starts.push_back(g.member_names.size());
    g.member_names += core::lower_full(a->symbol_name);
  }
  g.members = std::move(members);
  return g;
}

bool some_name_contains(const NamedGroup& g, std::string_view word) {
  // One search over all names at once; a hit inside a longer name counts, so "list" matches
  // "playlist".
  return g.member_names.find(word) != std::string::npos;
}

bool some_name_starts_with(const NamedGroup& g, std::string_view word) {
  // A prefix needs each name's own start, so this walks the members instead of searching the
  // joined text.
  for (std::size_t i = 0; i < g.members.size(); ++i) {
    if (g.member_name(i).starts_with(word)) return true;
  }
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

template <std::size_t N>
std::vector<std::string> words_in_names(const NamedGroup& g, const std::array<std::string_view, N>& words) {
  std::vector<std::string> found;
  for (std::string_view w : words) {
    if (some_name_contains(g, w)) found.emplace_back(w);
  }
  return found;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

DetectedPattern finding(PatternType type, const NamedGroup& g, std::string name, double confidence,
                        std::string explanation) {
  // Artifacts and indicators are left empty; only crud fills them.
  DetectedPattern p;
  p.pattern_type = type;
  p.name = std::move(name);
  p.file_path = g.file_path;
  p.confidence = confidence;
  p.explanation = std::move(explanation);
  return p;
}

// A CRUD finding when three or more verbs occur among the member names.
void crud(const NamedGroup& g, std::string name, std::string_view what, std::vector<DetectedPattern>& out) {
  std::vector<std::string> verbs = words_in_names(g, kCrudVerbs);
  // Each verb counts once whatever number of methods hold it, and one name can supply several:
  // "get_or_create" gives both "get" and "create".
  if (verbs.size() < 3) return;
  std::string explanation = std::string(what) + " '" + name + "' implements CRUD operations: " + join(verbs, ", ");
  DetectedPattern p = finding(PatternType::Crud, g, std::move(name),
                              std::min(0.25 * static_cast<double>(verbs.size()), 1.0), std::move(explanation));
  p.artifacts.reserve(g.members.size());
  for (const Artifact* a : g.members) p.artifacts.push_back(a->qualified_name);
  p.indicators = std::move(verbs);
  out.push_back(std::move(p));
}

void repository(const NamedGroup& g, std::vector<DetectedPattern>& out) {
  // A name word alone gives 0.4, below the 0.5 cut, and each method word adds 0.6/7, about 0.086.
  const double base = contains_any(g.lower_name, kRepositoryNameWords) ? 0.4 : 0.0;
  const auto c = static_cast<double>(words_in_names(g, kRepositoryMethodWords).size());
  const double confidence = std::min(base + (c / 7.0) * 0.6, 1.0);
  // So a repository-named class needs two method words (about 0.57), any other class six (about
  // 0.51).
  if (confidence < 0.5) return;
  out.push_back(finding(PatternType::Repository, g, g.name, confidence,
                        "Class '" + g.name + "' follows Repository pattern (data access abstraction)"));
}

void factory(const NamedGroup& g, std::vector<DetectedPattern>& out) {
  const double base = contains_any(g.lower_name, kFactoryNameWords) ? 0.5 : 0.0;
  const auto n = static_cast<double>(
      std::count_if(kFactoryPrefixes.begin(), kFactoryPrefixes.end(),
                    [&](std::string_view prefix) { return some_name_starts_with(g, prefix); }));
  // Each prefix found adds a third, capped at 0.5: a factory-named class passes on its name alone,
  // any other needs two prefixes, since one gives only 0.33.
  const double confidence = std::min(base + std::min(n / 3.0, 0.5), 1.0);
  if (confidence < 0.5) return;
  out.push_back(finding(PatternType::Factory, g, g.name, confidence,
                        "Class '" + g.name + "' follows Factory pattern (object creation)"));
}

void service_layer(const NamedGroup& g, std::vector<DetectedPattern>& out) {
  const bool named = std::any_of(kServiceSuffixes.begin(), kServiceSuffixes.end(),
                                 [&](std::string_view s) { return g.lower_name.ends_with(s); });
  // A service name is not enough: fewer than two members gives no finding.
  if (!named || g.members.size() < 2) return;
  const auto z = static_cast<double>(g.members.size());
  // Two members give 0.8; ten or more reach 1.0.
  out.push_back(finding(PatternType::ServiceLayer, g, g.name, std::min(0.6 + std::min(z / 10.0, 0.4), 1.0),
                        "Class '" + g.name + "' is a service layer component (" +
                            std::to_string(g.members.size()) + " methods)"));
}

void singleton(const NamedGroup& g, std::vector<DetectedPattern>& out) {
  const bool found = std::any_of(kSingletonWords.begin(), kSingletonWords.end(),
                                 [&](std::string_view w) { return some_name_contains(g, w); });
  if (!found) return;
  // Confidence is fixed at 0.7 however many names match.
  out.push_back(finding(PatternType::Singleton, g, g.name, 0.7,
                        "Class '" + g.name + "' appears to implement Singleton pattern"));
}

bool is_function_like(ArtifactKind kind) {
  // Endpoints count as function-like, so a file's endpoints join its module group.
  return kind == ArtifactKind::Function || kind == ArtifactKind::AsyncFunction || kind == ArtifactKind::Endpoint;
}

// The function-like artifacts of each file, files in the order they first appear.
Result<std::vector<NamedGroup>> module_groups(std::span<const Artifact> artifacts, InterruptCheck& check) {
  std::vector<std::pair<std::string, std::vector<const Artifact*>>> files;
  // Maps a display path to its slot in files, whose order is first appearance.
  std::unordered_map<std::string, std::size_t> index;
  for (const Artifact& a : artifacts) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (!is_function_like(a.kind)) continue;
    // Files are keyed by path_to_display's text, so paths with the same display text share a
    // group.
    std::string path = path_to_display(a.file_path);
    auto [it, added] = index.try_emplace(path, files.size());
    if (added) files.emplace_back(std::move(path), std::vector<const Artifact*>{});
    files[it->second].second.push_back(&a);
  }
  std::vector<NamedGroup> groups;
  for (auto& [path, members] : files) {
    if (auto s = check.step(members.size()); !s) return fail(std::move(s.error()));
    // Files with fewer than three function-like artifacts form no module group.
    if (members.size() < 3) continue;
    // A module is named by its file stem, e.g. "pkg/orders.py" gives "orders".
    groups.push_back(named_group(file_stem_text(path), std::move(members), path));
  }
  return groups;
}

}  // namespace

// A class groups under the last piece of its qualified name, a method under the piece before its
// last: class "app.Shop" and method "app.Shop.buy" both join "Shop"; names without a dot are
// skipped, and same-named classes in different modules share a group.
Result<std::vector<ArtifactGroup>> group_by_class(std::span<const Artifact> artifacts, InterruptCheck& check) {
  std::vector<ArtifactGroup> groups;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const Artifact& a : artifacts) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (a.kind != ArtifactKind::Class && a.kind != ArtifactKind::Method) continue;
    const std::string_view qualified = a.qualified_name;
    const std::size_t last_dot = qualified.rfind('.');
    if (last_dot == std::string_view::npos) continue;
    std::string_view name = qualified.substr(last_dot + 1);
    if (a.kind == ArtifactKind::Method) {
      const std::string_view head = qualified.substr(0, last_dot);
      const std::size_t dot = head.rfind('.');
      // A method "Shop.buy" with no module part groups under "Shop" as well.
      name = dot == std::string_view::npos ? head : head.substr(dot + 1);
    }
    auto [it, added] = index.try_emplace(name, groups.size());
    if (added) groups.push_back(ArtifactGroup{std::string(name), {}});
    groups[it->second].members.push_back(&a);
  }
  return groups;
}

// Examples: "src/pkg/" gives "pkg", "a/b/." gives "b", "a/b.tar.gz" gives "b.tar".
std::string file_stem_text(std::string_view path) {
  // The last component, passing over a trailing separator or "." component.
  std::string_view rest = path;
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    if (piece.empty() || piece == ".") continue;
    last = piece;
    break;
  }
  // With no usable component, or a last one of "..", the text comes back whole: "/" gives "/",
  // "a/.." gives "a/..".
  if (last.empty() || last == "..") return std::string(path);
  const std::size_t dot = last.rfind('.');
  // A dot only at the front is not taken as an extension: ".env" stays ".env".
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

Result<std::vector<DetectedPattern>> PatternDetector::detect() const {
  InterruptCheck check{"while detecting patterns"};
  auto by_class = group_by_class(artifacts_, check);
  if (!by_class) return fail(std::move(by_class.error()));
  std::vector<NamedGroup> classes;
  for (ArtifactGroup& g : *by_class) {
    if (auto s = check.step(g.members.size()); !s) return fail(std::move(s.error()));
    // A class group gets the file of its first member; group_by_class creates a group only while
    // adding a member, so front() exists.
    std::string file = path_to_display(g.members.front()->file_path);
    classes.push_back(named_group(std::move(g.name), std::move(g.members), std::move(file)));
  }
  auto modules = module_groups(artifacts_, check);
  if (!modules) return fail(std::move(modules.error()));

  // The passes in their order, each over its groups; a group costs its members' names.
  struct Pass {
    const std::vector<NamedGroup>& groups;
    void (*find)(const NamedGroup&, std::vector<DetectedPattern>&);
  };
  // This order fixes the order of findings in the result, since each pass appends to found.
  const Pass passes[] = {
      {classes, [](const NamedGroup& g, std::vector<DetectedPattern>& out) { crud(g, g.name, "Class", out); }},
      {*modules, [](const NamedGroup& g, std::vector<DetectedPattern>& out) { crud(g, g.name, "Module", out); }},
      {classes, repository},
      {classes, factory},
      {classes, service_layer},
      {classes, singleton},
  };
  std::vector<DetectedPattern> found;
  for (const Pass& pass : passes) {
    for (const NamedGroup& g : pass.groups) {
      if (auto s = check.step(g.members.size()); !s) return fail(std::move(s.error()));
      pass.find(g, found);
    }
  }

  // Filtered once after all passes, so survivors keep their pass order; the repository and factory
  // passes already drop anything under 0.5 on their own.
  std::erase_if(found, [&](const DetectedPattern& p) { return p.confidence < min_confidence_; });
  return found;
}

}  // namespace kolma::atlas
