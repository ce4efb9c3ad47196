#include "atlas/analysis/fastapi/auth_test_links.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "atlas/parser/decorators.hpp"
#include "core/unicode_text.hpp"

namespace kolma::atlas {

namespace {

using core::lower_full;

using DefinitionsByName = std::unordered_map<std::string_view, std::vector<const LocatedDefinition*>>;

bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> keywords) {
  return std::ranges::any_of(keywords, [&](std::string_view k) { return lowered.find(k) != std::string_view::npos; });
}

bool lowered_contains(std::string_view text, std::string_view keyword) {
  return lower_full(text).find(keyword) != std::string::npos;
}

// The working lists of one endpoint's wiring.
struct Wiring {
  std::vector<std::string> dependency_names;
  std::vector<std::string> dependency_seeds;
  std::vector<std::string> security;
  std::vector<std::string> jwt_calls;
  std::vector<std::string> permission_calls;
  bool permission_call_seen = false;

  // What a callee text says about security, tokens and permissions.
  void note_call(const std::string& callee, std::string_view lowered) {
    if (contains_any(lowered, {"oauth2", "security", "auth", "token"})) security.push_back(callee);
    if (lowered.find("jwt") != std::string_view::npos) jwt_calls.push_back(callee);
    if (contains_any(lowered, {"permission", "authorize", "scope"})) {
      permission_calls.push_back(callee);
      permission_call_seen = true;
    }
  }
};

void read_parameters(const Definition& d, Wiring& w) {
  for (const Parameter& p : d.parameters) {
    if (!p.dependency) {
      if (p.is_security) {
        w.security.push_back(p.name);
        w.dependency_names.push_back(p.name);
      }
      continue;
    }
    const std::string& dep = *p.dependency;
    w.dependency_names.push_back(dep);
    if (p.is_dependency) w.dependency_seeds.push_back(dep);
    if (p.is_security || contains_any(lower_full(dep), {"oauth2", "security", "auth"})) w.security.push_back(dep);
  }
}

// Security dependencies reached through the dependencies' own parameters,
// by bare name, to any depth; the visited set ends cycles.
void follow_dependencies(const DefinitionsByName& by_name, Wiring& w) {
  std::vector<std::string> stack = w.dependency_seeds;
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(name).second) continue;
    auto found = by_name.find(name);
    if (found == by_name.end()) continue;
    for (const LocatedDefinition* d : found->second) {
      for (const Parameter& q : d->definition.parameters) {
        if (!q.dependency) continue;
        if (q.is_dependency) stack.push_back(*q.dependency);
        if (q.is_security) w.security.push_back(*q.dependency);
      }
    }
  }
}

AuthWiringEntry wiring_of(const LocatedDefinition& e, const DefinitionsByName& by_name, const CallLookup& lookup) {
  AuthWiringEntry entry;
  entry.qualified_name = qualified_name(e);
  entry.file_path = e.file_path;
  const auto calls = lookup.calls_from(entry.qualified_name);

  Wiring w;
  read_parameters(e.definition, w);
  follow_dependencies(by_name, w);
  bool oauth2_bearer_called = false;
  for (const CallEdge* call : calls) {
    const std::string& callee = call->callee_qualified_name;
    if (callee == "HTTPException" || callee.ends_with(".HTTPException")) entry.has_http_exception = true;
    const std::string lowered = lower_full(callee);
    w.note_call(callee, lowered);
    if (lowered.find("exception_handler") != std::string::npos) entry.has_custom_exception_handler = true;
    if (lowered.find("oauth2passwordbearer") != std::string::npos) oauth2_bearer_called = true;
    // One level down: the calls recorded under the callee text itself.
    for (const CallEdge* inner : lookup.calls_from(callee)) {
      w.note_call(inner->callee_qualified_name, lower_full(inner->callee_qualified_name));
    }
  }

  std::ranges::sort(w.security);
  w.security.erase(std::ranges::unique(w.security).begin(), w.security.end());
  entry.security_dependencies = std::move(w.security);
  entry.security_dependency_count = entry.security_dependencies.size();
  entry.has_security_dependency = !entry.security_dependencies.empty();
  entry.has_oauth2_provider =
      oauth2_bearer_called || std::ranges::any_of(entry.security_dependencies,
                                                  [](const std::string& s) { return lowered_contains(s, "oauth2"); });
  entry.has_jwt = !w.jwt_calls.empty() || std::ranges::any_of(w.dependency_names, [](const std::string& s) {
                    return lowered_contains(s, "jwt");
                  });
  entry.jwt_calls = std::move(w.jwt_calls);
  entry.permission_dependencies = std::move(w.permission_calls);
  if (w.permission_call_seen) {
    entry.has_permission_checks = true;
  } else if (std::ranges::any_of(entry.security_dependencies,
                                 [](const std::string& s) { return lowered_contains(s, "permission"); })) {
    entry.has_permission_checks = true;
    entry.permission_dependencies = entry.security_dependencies;
  }
  return entry;
}

// The last ordinary component of a '/'-separated path; empty when it is "..".
std::string_view file_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  return last == ".." ? std::string_view{} : last;
}

}  // namespace

void collect_auth_wiring(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                         std::vector<AuthWiringEntry>& out) {
  DefinitionsByName by_name;
  for (const auto& d : definitions) by_name[d.definition.name].push_back(&d);
  for (const auto& d : definitions) {
    if (is_endpoint(d)) out.push_back(wiring_of(d, by_name, lookup));
  }
}

void collect_test_links(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                        std::vector<TestLink>& out) {
  for (const auto& e : definitions) {
    if (!is_endpoint(e)) continue;
    const std::string qn = qualified_name(e);
    std::set<std::tuple<std::string_view, std::string_view, uint32_t>> seen;
    auto link = [&](const std::vector<const CallEdge*>& edges) {
      for (const CallEdge* edge : edges) {
        if (!is_test_caller_file(edge->caller_file)) continue;
        if (!seen.emplace(edge->caller_qualified_name, edge->caller_file, edge->line_number).second) continue;
        out.push_back(TestLink{qn, e.file_path, edge->caller_qualified_name, edge->caller_file, edge->line_number});
      }
    };
    link(lookup.calls_to(qn));
    if (qn != e.definition.name) link(lookup.calls_to(e.definition.name));
  }
}

bool is_test_caller_file(std::string_view path) {
  const std::string lowered = lower_full(path);
  if (lowered.find("/tests/") != std::string::npos || lowered.find("\\tests\\") != std::string::npos) return true;
  const std::string_view name = file_name(lowered);
  return name.starts_with("test_") || name.ends_with("_test.py");
}

}  // namespace kolma::atlas
