/*
 * Builds a record of how authentication reaches each endpoint, and links endpoints to the test
 * functions that call them. collect_auth_wiring first indexes all definitions by bare name. For
 * each endpoint it then reads the parameters, follows dependency parameters through definitions of
 * the same name, and scans the endpoint's calls plus one level beneath each callee, classifying
 * texts by lower-cased keywords. InnerNotesCache shares that second level across endpoints.
 * collect_test_links gathers the edges from test files to each endpoint's qualified and bare name,
 * reading each callee text once.
 */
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

// A plain substring test; the caller must pass text that is already lower-cased.
bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> keywords) {
  return std::ranges::any_of(keywords, [&](std::string_view k) { return lowered.find(k) != std::string_view::npos; });
}

// Lower-cases the text itself before searching, unlike contains_any.
bool lowered_contains(std::string_view text, std::string_view keyword) {
  return lower_full(text).find(keyword) != std::string::npos;
}

// What a lower-cased callee text says: a security dependency, a token
// library call, a permission check.
enum Note : uint8_t { kSecurity = 1, kJwt = 2, kPermission = 4 };

// The notes can combine. "verify_jwt_token" gives security and jwt (3). "authorize_user" gives
// security through "auth" and permission through "authorize" (5).
uint8_t notes_of(std::string_view lowered) {
  uint8_t notes = 0;
  if (contains_any(lowered, {"oauth2", "security", "auth", "token"})) notes |= kSecurity;
  if (lowered.find("jwt") != std::string_view::npos) notes |= kJwt;
  if (contains_any(lowered, {"permission", "authorize", "scope"})) notes |= kPermission;
  return notes;
}

// The second-level notes of one callee text: those of the calls recorded
// under that text as a caller. Security texts are a set in the end, so a
// callee met again adds only its token and permission calls, which are
// listed at every call site.
struct InnerNotes {
  std::vector<const std::string*> security;
  std::vector<std::pair<const std::string*, uint8_t>> listed;  // jwt or permission, in call order
};

// Inner notes per callee text, each worked out once for the whole
// evaluation: a function called from many sites is read once.
class InnerNotesCache {
 public:
  explicit InnerNotesCache(const CallLookup& lookup) : lookup_(lookup) {}

  // The entry is inserted empty and then filled, and its key views the caller's string, so that
  // string must outlive the cache. Later requests for the same text return the stored entry
  // without reading the lookup again.
  Result<const InnerNotes*> of(const std::string& callee, ScalingBounds& bounds) {
    auto [it, fresh] = cache_.try_emplace(callee);
    if (!fresh) return &it->second;
    for (const CallEdge* inner : lookup_.calls_from(callee)) {
      if (auto s = bounds.step(); !s) return fail(std::move(s.error()));
      const std::string& text = inner->callee_qualified_name;
      const uint8_t notes = notes_of(lower_full(text));
      // One text can land in both lists: "verify_jwt_token" is a security text and also a listed
      // jwt call.
      if (notes & kSecurity) it->second.security.push_back(&text);
      if (notes & (kJwt | kPermission)) it->second.listed.emplace_back(&text, notes);
    }
    return &it->second;
  }

 private:
  const CallLookup& lookup_;
  std::unordered_map<std::string_view, InnerNotes> cache_;
};

// The working lists of one endpoint's wiring.
struct Wiring {
  std::vector<std::string> dependency_names;
  std::vector<std::string> dependency_seeds;
  // Repeated inserts of one text leave a single entry, so security texts may be added freely from
  // several sources.
  std::set<std::string> security;  // sorted by bytes, no repeats
  std::vector<std::string> jwt_calls;
  std::vector<std::string> permission_calls;
  bool permission_call_seen = false;

  // Security texts go into the set uncharged. Jwt and permission texts are appended through the
  // bounds, and either append may fail and end the endpoint.
  Status note_call(const std::string& callee, uint8_t notes, ScalingBounds& bounds) {
    if (notes & kSecurity) security.insert(callee);
    if (notes & kJwt) {
      if (auto s = bounds.append(jwt_calls, callee); !s) return s;
    }
    if (notes & kPermission) {
      permission_call_seen = true;
      if (auto s = bounds.append(permission_calls, callee); !s) return s;
    }
    return {};
  }
};

// A parameter without a dependency counts only when it is marked security, and then under its own
// name. A dependency parameter adds its dependency text to the names, to the seeds only when
// is_dependency is set, and to security when it is marked or names oauth2, security or auth.
void read_parameters(const Definition& d, Wiring& w) {
  for (const Parameter& p : d.parameters) {
    if (!p.dependency) {
      if (p.is_security) {
        w.security.insert(p.name);
        w.dependency_names.push_back(p.name);
      }
      continue;
    }
    const std::string& dep = *p.dependency;
    w.dependency_names.push_back(dep);
    if (p.is_dependency) w.dependency_seeds.push_back(dep);
    if (p.is_security || contains_any(lower_full(dep), {"oauth2", "security", "auth"})) w.security.insert(dep);
  }
}

// Security dependencies reached through the dependencies' own parameters,
// by bare name, to any depth; the visited set ends cycles.
Status follow_dependencies(const DefinitionsByName& by_name, Wiring& w, ScalingBounds& bounds) {
  // Seeds are popped from the back, so the walk is depth first starting from the last seed.
  std::vector<std::string> stack = w.dependency_seeds;
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    if (auto s = bounds.step(); !s) return s;
    std::string name = std::move(stack.back());
    stack.pop_back();
    // Each text is expanded only once, which ends cycles between dependencies.
    if (!visited.insert(name).second) continue;
    auto found = by_name.find(name);
    if (found == by_name.end()) continue;
    // Every definition that shares the bare name is read, so two unrelated functions with the same
    // name both contribute.
    for (const LocatedDefinition* d : found->second) {
      // Each definition is charged by its parameter count before those parameters are read.
      if (auto s = bounds.step(d->definition.parameters.size()); !s) return s;
      for (const Parameter& q : d->definition.parameters) {
        if (!q.dependency) continue;
        if (q.is_dependency) stack.push_back(*q.dependency);
        // A security parameter is recorded even when it is not a dependency to be followed
        // further.
        if (q.is_security) w.security.insert(*q.dependency);
      }
    }
  }
  return {};
}

Status add_wiring(const LocatedDefinition& e, const DefinitionsByName& by_name, const CallLookup& lookup,
                  InnerNotesCache& inner_notes, std::vector<AuthWiringEntry>& out, ScalingBounds& bounds) {
  AuthWiringEntry entry;
  entry.qualified_name = qualified_name(e);
  entry.file_path = e.file_path;
  // The endpoint's outgoing calls are those recorded under its qualified name.
  const auto calls = lookup.calls_from(entry.qualified_name);

  Wiring w;
  read_parameters(e.definition, w);
  if (auto s = follow_dependencies(by_name, w, bounds); !s) return s;
  bool oauth2_bearer_called = false;
  // Callee texts whose inner security texts this endpoint already holds.
  std::unordered_set<std::string_view> expanded;
  for (const CallEdge* call : calls) {
    if (auto s = bounds.step(); !s) return s;
    const std::string& callee = call->callee_qualified_name;
    // Only the exact name or a dotted suffix counts, so "MyHTTPException" does not set the flag.
    if (callee == "HTTPException" || callee.ends_with(".HTTPException")) entry.has_http_exception = true;
    const std::string lowered = lower_full(callee);
    if (auto s = w.note_call(callee, notes_of(lowered), bounds); !s) return s;
    if (lowered.find("exception_handler") != std::string::npos) entry.has_custom_exception_handler = true;
    if (lowered.find("oauth2passwordbearer") != std::string::npos) oauth2_bearer_called = true;
    // One level down: the calls recorded under the callee text itself.
    auto inner = inner_notes.of(callee, bounds);
    if (!inner) return fail(std::move(inner.error()));
    // The inner security texts are merged only the first time a callee appears, since the set
    // would ignore repeats. The listed jwt and permission calls are noted again at every call
    // site: calling check() twice, where check calls verify_jwt, lists verify_jwt twice.
    if (expanded.insert(callee).second) {
      for (const std::string* text : (*inner)->security) w.security.insert(*text);
    }
    for (const auto& [text, notes] : (*inner)->listed) {
      if (auto s = bounds.step(); !s) return s;
      // The security bit is masked off, because inner security texts were already merged above.
      if (auto s = w.note_call(*text, notes & ~kSecurity, bounds); !s) return s;
    }
  }

  // The set's size and total bytes are charged before it is copied out in byte order.
  std::size_t security_bytes = 0;
  for (const std::string& text : w.security) security_bytes += text.size();
  if (auto s = bounds.admit(w.security.size(), security_bytes); !s) return s;
  entry.security_dependencies.assign(w.security.begin(), w.security.end());
  entry.security_dependency_count = entry.security_dependencies.size();
  entry.has_security_dependency = !entry.security_dependencies.empty();
  // An OAuth2 provider is either an OAuth2PasswordBearer call or any security text containing
  // "oauth2".
  entry.has_oauth2_provider =
      oauth2_bearer_called || std::ranges::any_of(entry.security_dependencies,
                                                  [](const std::string& s) { return lowered_contains(s, "oauth2"); });
  // Dependency names include the names of security parameters, so a parameter named like
  // "jwt_user" alone is enough to set has_jwt.
  entry.has_jwt = !w.jwt_calls.empty() || std::ranges::any_of(w.dependency_names, [](const std::string& s) {
                    return lowered_contains(s, "jwt");
                  });
  entry.jwt_calls = std::move(w.jwt_calls);
  entry.permission_dependencies = std::move(w.permission_calls);
  // The fallback runs only when no permission call was noted. The moved permission list is then
  // empty, and the whole security list replaces it, charged a second time.
  if (w.permission_call_seen) {
    entry.has_permission_checks = true;
  } else if (std::ranges::any_of(entry.security_dependencies,
                                 [](const std::string& s) { return lowered_contains(s, "permission"); })) {
    entry.has_permission_checks = true;
    if (auto s = bounds.admit(w.security.size(), security_bytes); !s) return s;
    entry.permission_dependencies = entry.security_dependencies;
  }
  // The finished entry is appended through the bounds, which may refuse it.
  return bounds.append(out, std::move(entry));
}

// The last ordinary component of a '/'-separated path; empty when it is "..".
std::string_view file_name(std::string_view path) {
  // Examples: "a/b/" gives "b", "a/./" gives "a", and "x/.." gives empty.
  std::string_view last;
  std::size_t start = 0;
  // The condition also lets the loop run when start equals the size, which covers an empty path
  // and the piece after a trailing slash.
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

Status collect_auth_wiring(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                           std::vector<AuthWiringEntry>& out, ScalingBounds& bounds) {
  // The keys view names inside `definitions`, which must stay unchanged while this map is in use.
  DefinitionsByName by_name;
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    by_name[d.definition.name].push_back(&d);
  }
  // One cache serves every endpoint, so a callee shared by many endpoints is read once.
  InnerNotesCache inner_notes(lookup);
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    // Definitions that are not endpoints are only indexed, never reported.
    if (!is_endpoint(d)) continue;
    if (auto s = add_wiring(d, by_name, lookup, inner_notes, out, bounds); !s) return s;
  }
  return {};
}

Status collect_test_links(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                          std::vector<TestLink>& out, ScalingBounds& bounds) {
  // The edges from test files to each callee text, found once per text:
  // endpoints sharing a bare name share its candidates.
  std::unordered_map<std::string, std::vector<const CallEdge*>> test_edges;
  // Returns a pointer into the map. Elements of an unordered_map keep their address when other
  // keys are inserted, so earlier results stay valid.
  auto from_tests = [&](const std::string& callee) -> Result<const std::vector<const CallEdge*>*> {
    auto [it, fresh] = test_edges.try_emplace(callee);
    if (!fresh) return &it->second;
    for (const CallEdge* edge : lookup.calls_to(callee)) {
      if (auto s = bounds.step(); !s) return fail(std::move(s.error()));
      // Whether an edge comes from a test depends only on the caller's file path.
      if (is_test_caller_file(edge->caller_file)) it->second.push_back(edge);
    }
    return &it->second;
  };
  for (const auto& e : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (!is_endpoint(e)) continue;
    const std::string qn = qualified_name(e);
    // The set is kept per endpoint, so a call site found under both the qualified and the bare
    // name is linked only once.
    std::set<std::tuple<std::string_view, std::string_view, uint32_t>> seen;
    auto link = [&](const std::string& callee) -> Status {
      auto edges = from_tests(callee);
      if (!edges) return fail(std::move(edges.error()));
      for (const CallEdge* edge : **edges) {
        if (auto s = bounds.step(); !s) return s;
        if (!seen.emplace(edge->caller_qualified_name, edge->caller_file, edge->line_number).second) continue;
        auto s = bounds.append(
            out, TestLink{qn, e.file_path, edge->caller_qualified_name, edge->caller_file, edge->line_number});
        if (!s) return s;
      }
      return {};
    };
    if (auto s = link(qn); !s) return s;
    // The bare name is tried as well: an endpoint "api.users.get_user" also links tests that call
    // "get_user".
    if (qn != e.definition.name) {
      if (auto s = link(e.definition.name); !s) return s;
    }
  }
  return {};
}

// The path is lower-cased first, so "Tests/Test_API.py" passes through its file name
// "test_api.py". "src/tests/helpers.py" passes through the directory test, written with either
// separator.
bool is_test_caller_file(std::string_view path) {
  const std::string lowered = lower_full(path);
  if (lowered.find("/tests/") != std::string::npos || lowered.find("\\tests\\") != std::string::npos) return true;
  const std::string_view name = file_name(lowered);
  return name.starts_with("test_") || name.ends_with("_test.py");
}

}  // namespace kolma::atlas
