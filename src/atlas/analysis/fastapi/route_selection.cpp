#include "atlas/analysis/fastapi/route_selection.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "atlas/interrupt_check.hpp"
#include "atlas/parser/decorators.hpp"
#include "core/unicode_text.hpp"

namespace kolma::atlas {

namespace {

std::string_view strip_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The "/"-separated pieces of a path, empty pieces dropped.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

enum class SegmentKind { Literal, Plain, Converted };

struct Segment {
  SegmentKind kind;
  std::string_view converter;  // the text after the first ":" of a converted parameter
};

// "{id}" is a plain parameter and "{id:int}" a converted one; "{:x}", "{x:}"
// and anything without the braces read as literal text.
Segment classify(std::string_view segment) {
  if (segment.size() < 3 || !segment.starts_with('{') || !segment.ends_with('}')) return {SegmentKind::Literal, {}};
  const std::string_view inner = segment.substr(1, segment.size() - 2);
  const std::size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return {SegmentKind::Plain, {}};
  if (colon == 0 || colon + 1 == inner.size()) return {SegmentKind::Literal, {}};
  return {SegmentKind::Converted, inner.substr(colon + 1)};
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Hexadecimal groups of 8-4-4-4-12 digits in either case, each dash between
// two groups optional on its own, as the router's uuid converter reads them:
// the 32 digits alone, the dashed form and anything between.
bool uuid_text(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  for (std::size_t group = 0; group < std::size(kGroups); ++group) {
    if (group > 0 && text.starts_with('-')) text.remove_prefix(1);
    const std::size_t digits = kGroups[group];
    if (text.size() < digits || !std::ranges::all_of(text.substr(0, digits), hex_digit)) return false;
    text.remove_prefix(digits);
  }
  return text.empty();
}

// Whether a parameter with this converter takes one request segment, as the
// application's router decides: a typed parameter only competes for text its
// converter can read, so "/int/abc" is no request for "/int/{param:int}". A
// request may also name the parameter as the template writes it. Any other
// converter is one the application registered itself, whose text we cannot
// know: it competes as a plain parameter.
bool converter_accepts(std::string_view converter, std::string_view written, std::string_view segment) {
  if (segment == written || (converter != "int" && converter != "float" && converter != "uuid")) return true;
  if (converter == "int") return all_digits(segment);
  if (converter == "float") {
    const std::size_t dot = segment.find('.');
    return all_digits(segment.substr(0, dot)) && (dot == std::string_view::npos || all_digits(segment.substr(dot + 1)));
  }
  return uuid_text(segment);
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

AtlasError unavailable(std::string message) { return AtlasError::Unavailable{std::move(message), false}; }

}  // namespace

std::optional<std::string> endpoint_path_template(const Artifact& endpoint) {
  if (!endpoint.route_path) return std::nullopt;
  const std::string& path = *endpoint.route_path;
  if (!endpoint.router_prefix || endpoint.router_prefix->empty()) return path;
  std::string_view prefix = *endpoint.router_prefix;
  if (path.empty()) return std::string(prefix);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string joined;
  joined.reserve(prefix.size() + 1 + rest.size());
  joined.append(prefix).append("/").append(rest);
  return joined;
}

bool template_matches(std::string_view path_template, std::string_view request_path) {
  const std::vector<std::string_view> t = segments(path_template);
  const std::vector<std::string_view> p = segments(request_path);
  const bool tail_path = !t.empty() && [&] {
    const Segment last = classify(t.back());
    return last.kind == SegmentKind::Converted && last.converter == "path";
  }();
  if (tail_path ? p.size() < t.size() : p.size() != t.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Segment s = classify(t[i]);
    if (s.kind == SegmentKind::Literal && t[i] != p[i]) return false;
    if (s.kind == SegmentKind::Converted && !converter_accepts(s.converter, t[i], p[i])) return false;
  }
  return true;
}

int32_t route_score(std::string_view path_template, std::string_view request_path) {
  const std::string_view p = strip_slashes(request_path);
  const std::string_view r = strip_slashes(path_template);
  int32_t score = p == r ? 100 : 0;
  const std::vector<std::string_view> ps = segments(p);
  const std::vector<std::string_view> rs = segments(r);
  if (ps.size() == rs.size()) score += 50;
  for (std::size_t i = 0; i < std::min(ps.size(), rs.size()); ++i) {
    switch (classify(rs[i]).kind) {
      case SegmentKind::Plain: score -= 5; break;
      case SegmentKind::Converted: break;
      case SegmentKind::Literal:
        if (ps[i] == rs[i]) score += 10;
        break;
    }
  }
  return score;
}

bool compare_endpoint_location(const Artifact& a, const Artifact& b) {
  const int c = a.file_path.native().compare(b.file_path.native());
  if (c != 0) return c < 0;
  return a.line_start < b.line_start;
}

Result<const Artifact*> select_route(std::span<const Artifact* const> endpoints, std::string_view method,
                                     std::string_view path, bool strict) {
  const std::string lowered = core::lower_full(method);
  struct Candidate {
    const Artifact* endpoint;
    int32_t score;
  };
  std::vector<Candidate> candidates;
  InterruptCheck check{"while choosing the route"};
  for (const Artifact* e : endpoints) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (!e->http_method || !ascii_case_equal(*e->http_method, lowered)) continue;
    const std::optional<std::string> path_template = endpoint_path_template(*e);
    if (!path_template) continue;
    // A long template costs its length to split and compare.
    if (auto s = check.step(path_template->size() / 64); !s) return fail(std::move(s.error()));
    if (!template_matches(*path_template, path)) continue;
    const int32_t score = route_score(*path_template, path);
    if (score > 0) candidates.push_back({e, score});
  }
  const std::string request = "method='" + std::string(method) + "'";
  if (candidates.empty()) {
    return fail(unavailable("No FastAPI endpoint matched " + request + " and path='" + std::string(path) + "'"));
  }
  int32_t best = candidates.front().score;
  for (const Candidate& c : candidates) best = std::max(best, c.score);
  if (best < 10) {
    return fail(unavailable("Best route score " + std::to_string(best) + " below threshold for " + request +
                            ", path='" + std::string(path) + "'"));
  }
  std::erase_if(candidates, [&](const Candidate& c) { return c.score != best; });
  if (candidates.size() > 1) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return compare_endpoint_location(*a.endpoint, *b.endpoint);
    });
    if (strict) {
      return fail(unavailable("Ambiguous route for " + request + ", path='" + std::string(path) +
                              "'. Multiple endpoints share the best score; use handler_qualified_name."));
    }
  }
  return candidates.front().endpoint;
}

}  // namespace kolma::atlas
