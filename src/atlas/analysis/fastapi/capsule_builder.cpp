/*
 * Gathers the truth capsule of one FastAPI endpoint from the in-memory index tables.
 * `build_truth_capsule` picks the endpoint through `choose_endpoint`. A single `CapsuleAssembly`
 * then adds the handler, dependency, schema, middleware, exception and call-slice items in that
 * fixed order, deduplicating spans in one shared set and recording names that resolve to nothing
 * as unresolved edges. One `InterruptCheck` is passed through every phase, so Ctrl-C can end the
 * build at any step. Scores fall with the chain position, list position or call depth at which an
 * item is found.
 */
#include "atlas/analysis/fastapi/capsule_builder.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "atlas/analysis/fastapi/route_selection.hpp"
#include "atlas/analysis/fastapi_dependencies.hpp"
#include "atlas/interrupt_check.hpp"
#include "atlas/parser/decorators.hpp"
#include "core/unicode_text.hpp"

namespace kolma::atlas {

namespace {

AtlasError unavailable(std::string message) { return AtlasError::Unavailable{std::move(message), false}; }

// Upper-cases one code point at a time through utf8proc, so "get" becomes "GET". At a byte
// sequence utf8proc cannot decode, it stops and returns what it has built so far.
std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) break;  // index texts are valid UTF-8
    p += used;
    left -= used;
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// Identity of an item across every group of one capsule: the same span of the
// same kind and symbol is reported once.
using SpanKey = std::tuple<std::string, uint32_t, uint32_t, std::string, std::optional<std::string>>;

class CapsuleAssembly {
 public:
  CapsuleAssembly(const IndexTables& tables, const TruthCapsuleRequest& request, const Artifact& endpoint,
                  InterruptCheck& check)
      : tables_(tables), request_(request), endpoint_(endpoint), reference_(endpoint.module_path), check_(check) {}

  void add_item(std::vector<CapsuleItem>& group, const Artifact& a, std::string_view kind, std::string_view evidence,
                float score) {
    CapsuleSpan span{path_to_display(a.file_path), a.line_start, a.line_end, std::string(kind), a.qualified_name,
                     a.hash, std::nullopt};
    // A span already added with the same kind and symbol is dropped silently, so a callee met many
    // times is reported once. The hash is not part of the key.
    if (!seen_.emplace(span.file_path, span.start_line, span.end_line, span.kind, span.symbol).second) return;
    group.push_back(CapsuleItem{std::move(span), {std::string(evidence)}, score});
  }

  void add_edge(std::vector<UnresolvedEdge>& edges, std::string_view kind, std::string detail) {
    edges.push_back(UnresolvedEdge{std::string(kind), std::move(detail), std::nullopt});
  }

  Status dependencies(CapsuleGroups& groups, std::vector<UnresolvedEdge>& edges) {
    const std::vector<std::string>& chain = endpoint_.dependency_chain;
    if (request_.max_dependency_depth == 0 || chain.empty()) return {};
    const NameMaps& maps = tables_.resolver().maps();
    // Only the first max_dependency_depth links are tried: with depth 8 and a chain of 3, all 3
    // are tried; with depth 2, only the first 2.
    const std::size_t n = std::min<std::size_t>(request_.max_dependency_depth, chain.size());
    for (std::size_t k = 1; k <= n; ++k) {
      if (auto s = check_.step(); !s) return s;
      // The name is normalized twice before lookup, but an unresolved edge reports the
      // once-normalized text.
      std::string once = normalize_dependency_name(chain[k - 1]);
      const std::string twice = normalize_dependency_name(once);
      if (const Artifact* a = resolve_dependency_symbol(reference_, twice, maps.qualified, maps.symbols)) {
        // The score falls with chain position: 0.9 for the first link, 0.45 for the second and 0.3
        // for the third.
        add_item(groups.dependencies, *a, "dependency", "ast:depends", 0.9f / static_cast<float>(k));
      } else {
        add_edge(edges, "dependency_edge", std::move(once));
      }
    }
    return {};
  }

  Status schemas(CapsuleGroups& groups, std::vector<UnresolvedEdge>& edges) {
    // The request models, then the response models, each name once, in first-seen order.
    std::vector<std::string_view> names;
    // Holds views into the endpoint's model lists, so a name in both lists is listed once, at its
    // request position.
    std::unordered_set<std::string_view> listed;
    for (const auto* list : {&endpoint_.request_models, &endpoint_.response_models}) {
      for (const std::string& name : *list) {
        if (auto s = check_.step(); !s) return s;
        if (listed.insert(name).second) names.push_back(name);
      }
    }
    if (names.empty()) return {};
    const NameMaps models = NameMaps::over_kind(tables_.artifacts(), ArtifactKind::Model);
    // k counts every listed name, unresolved ones included: with [A, B] and A unresolved, B scores
    // 0.8 / 2 = 0.4.
    for (std::size_t k = 1; k <= names.size(); ++k) {
      if (auto s = check_.step(); !s) return s;
      const std::string_view name = names[k - 1];
      // A dotted name resolves only as a qualified name: no last-piece rule.
      const Artifact* a = models.qualified.find(name);
      // Otherwise the symbol map's candidates for the name go to `nearest_candidate`, which picks
      // by the endpoint's module path.
      if (a == nullptr) a = nearest_candidate(reference_, models.symbols.find(name));
      if (a != nullptr) {
        add_item(groups.schemas, *a, "model", "ast:def", 0.8f / static_cast<float>(k));
      } else {
        add_edge(edges, "schema_edge", std::string(name));
      }
    }
    return {};
  }

  Status middleware(CapsuleGroups& groups) {
    // Every middleware-tagged artifact in the index is listed at a flat 0.6, whichever endpoint
    // was asked for.
    for (const Artifact& a : tables_.artifacts()) {
      // The step is weighted by the tag count, since the tag search costs that much.
      if (auto s = check_.step(1 + a.tags.size()); !s) return s;
      if (std::find(a.tags.begin(), a.tags.end(), "fastapi_middleware") != a.tags.end()) {
        add_item(groups.middleware, a, "middleware", "ast:middleware", 0.6f);
      }
    }
    return {};
  }

  // Breadth first from the handler over resolved names. A callee whose name
  // speaks of an exception handler gives an item (or an edge when it names
  // nothing indexed); every resolved callee is walked further.
  Status exceptions(CapsuleGroups& groups, std::vector<UnresolvedEdge>& edges) {
    return walk(
        [&](std::string_view callee, const Artifact* target, uint32_t depth) {
          // Only callees whose text, after core::lower_full, contains "exception_handler" are
          // kept. Every other resolved callee is still walked and counted against the node budget.
          if (core::lower_full(callee).find("exception_handler") == std::string::npos) return;
          if (target == nullptr) {
            add_edge(edges, "exception_edge", std::string(callee));
          } else {
            // A direct call of the handler is at depth 0 and scores 0.7; a call one level further
            // scores 0.35.
            add_item(groups.exceptions, *target, "exception", "graph:calls", 0.7f / static_cast<float>(depth + 1));
          }
        },
        /*count_unresolved=*/true);
  }

  // Breadth first from the handler: every resolved callee is an item; a callee
  // that names nothing indexed is an edge each time it is met.
  Status call_slice(CapsuleGroups& groups, std::vector<UnresolvedEdge>& edges) {
    return walk(
        [&](std::string_view callee, const Artifact* target, uint32_t depth) {
          if (target == nullptr) {
            // Unresolved calls bypass the visited set, so a name called from three places gives
            // three call edges.
            add_edge(edges, "call_edge", std::string(callee));
          } else {
            add_item(groups.call_slice, *target, "call_slice", "graph:calls", 0.75f / static_cast<float>(depth + 1));
          }
        },
        /*count_unresolved=*/false);
  }

 private:
  // The shared breadth-first walk over resolved names, from the handler, at
  // most max_call_depth levels deep and max_call_nodes callees in all. Each
  // resolved callee reaches `visit` once per walk and is walked further. With
  // `count_unresolved`, an unresolved callee is seen once and counts against
  // the budget; without, it reaches `visit` each time it is met, for free.
  template <class Visit>
  Status walk(Visit visit, bool count_unresolved) {
    // The handler starts at depth 0 and is marked visited in advance, so a call cycle back to it
    // is never reported.
    std::deque<std::pair<std::string_view, uint32_t>> queue{{endpoint_.qualified_name, 0}};
    std::unordered_set<std::string_view> visited{endpoint_.qualified_name};
    uint32_t taken = 0;
    while (!queue.empty()) {
      const auto [name, depth] = queue.front();
      queue.pop_front();
      // Names at depth max_call_depth or deeper are not expanded: with depth 1, only the handler's
      // own calls are seen.
      if (depth >= request_.max_call_depth) continue;
      for (const std::string& callee : tables_.callees_of(name)) {
        if (auto s = check_.step(); !s) return s;
        // Every name is resolved against the endpoint's module path, not the module of the caller
        // being expanded.
        const Artifact* target = tables_.resolver().resolve(reference_, name, callee);
        if (target == nullptr && !count_unresolved) {
          visit(callee, nullptr, depth);
          continue;
        }
        // Resolved callees are keyed by target name, so two call texts naming one artifact count
        // once; unresolved callees are keyed by their text.
        const std::string_view key = target ? std::string_view(target->qualified_name) : std::string_view(callee);
        if (!visited.insert(key).second) continue;
        // Reaching max_call_nodes ends the whole walk, not just this caller. The test comes after
        // the visited check, so repeats never spend budget.
        if (taken >= request_.max_call_nodes) return {};
        ++taken;
        visit(callee, target, depth);
        // Only resolved targets are expanded, one level deeper than their caller.
        if (target != nullptr) queue.emplace_back(target->qualified_name, depth + 1);
      }
    }
    return {};
  }

  const IndexTables& tables_;
  const TruthCapsuleRequest& request_;
  const Artifact& endpoint_;
  std::string_view reference_;
  InterruptCheck& check_;
  std::set<SpanKey> seen_;
};

Result<const Artifact*> choose_endpoint(const std::vector<const Artifact*>& endpoints,
                                        const TruthCapsuleRequest& request, std::string& resolved_by) {
  // A handler name wins over method and path even when both are given. The first endpoint in
  // artifact order with exactly that name is taken.
  if (request.handler_qualified_name) {
    resolved_by = "handler_qualified_name";
    for (const Artifact* e : endpoints) {
      if (e->qualified_name == *request.handler_qualified_name) return e;
    }
    return fail(unavailable("Handler qualified name '" + *request.handler_qualified_name +
                            "' did not resolve to a FastAPI endpoint"));
  }
  if (request.method && request.path) {
    resolved_by = "method_path";
    return select_route(endpoints, *request.method, *request.path, request.strict);
  }
  return fail(unavailable("Truth Capsule request must provide either handler_qualified_name or (method, path)"));
}

}  // namespace

Result<TruthCapsule> build_truth_capsule(const IndexTables& tables, const TruthCapsuleRequest& request) {
  // Any mode other than exactly "static" is refused before the index is read.
  if (request.mode != "static") {
    return fail(unavailable("Unsupported Truth Capsule mode '" + request.mode + "'; only 'static' is implemented"));
  }
  InterruptCheck check{"while building the truth capsule"};
  std::vector<const Artifact*> endpoints;
  for (const Artifact& a : tables.artifacts()) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (a.kind == ArtifactKind::Endpoint) endpoints.push_back(&a);
  }
  if (endpoints.empty()) return fail(unavailable("No FastAPI endpoint artifacts found in Atlas index"));

  TruthCapsule capsule;
  auto chosen = choose_endpoint(endpoints, request, capsule.resolved_by);
  if (!chosen) return fail(std::move(chosen.error()));
  const Artifact& e = **chosen;

  capsule.endpoint.method = e.http_method ? std::optional(unicode_upper(*e.http_method)) : std::nullopt;
  capsule.endpoint.path_template = endpoint_path_template(e);
  capsule.endpoint.handler_qualified_name = e.qualified_name;

  CapsuleAssembly assembly(tables, request, e, check);
  CapsuleGroups& groups = capsule.groups;
  // The chosen endpoint is the one handler item and the only item scored 1.0.
  assembly.add_item(groups.handler, e, "handler", "ast:def", 1.0f);
  std::vector<UnresolvedEdge> dependency_edges, schema_edges, exception_edges, call_edges;
  if (auto s = assembly.dependencies(groups, dependency_edges); !s) return fail(std::move(s.error()));
  if (auto s = assembly.schemas(groups, schema_edges); !s) return fail(std::move(s.error()));
  if (auto s = assembly.middleware(groups); !s) return fail(std::move(s.error()));
  // With either call limit at zero, both walks are skipped, so no exception or call items or edges
  // are produced.
  if (request.max_call_depth > 0 && request.max_call_nodes > 0) {
    if (auto s = assembly.exceptions(groups, exception_edges); !s) return fail(std::move(s.error()));
    if (auto s = assembly.call_slice(groups, call_edges); !s) return fail(std::move(s.error()));
  }

  // Strict mode fails only on dependency and schema edges; unresolved exception and call edges
  // still yield a partial capsule.
  const std::size_t structural = dependency_edges.size() + schema_edges.size();
  if (request.strict && structural > 0) {
    return fail(unavailable("Truth Capsule strict mode failed: " + std::to_string(structural) +
                            " unresolved structural edges (dependencies/schemas/router). Use strict=false for a "
                            "partial capsule."));
  }
  // Edges are concatenated by phase: dependencies, schemas, exceptions, then calls.
  for (auto* edges : {&dependency_edges, &schema_edges, &exception_edges, &call_edges}) {
    std::move(edges->begin(), edges->end(), std::back_inserter(capsule.unresolved));
  }

  // A missing method or path leaves its segment empty:
  // "fastapi_capsule:GET:/items/{id}:app.api.get_item", or "fastapi_capsule:::app.api.get_item"
  // when both are missing.
  capsule.capsule_id = "fastapi_capsule:" + capsule.endpoint.method.value_or("") + ":" +
                       capsule.endpoint.path_template.value_or("") + ":" + e.qualified_name;
  capsule.mode = request.mode;
  capsule.strict = request.strict;
  capsule.is_partial = !capsule.unresolved.empty();
  return capsule;
}

}  // namespace kolma::atlas
