/*
 * Parses YAML with libyaml's event parser into a flat vector of nodes, then serves typed reads
 * whose errors all share one format. Document::parse appends each scalar and collection as a node
 * and attaches it to the innermost open collection. An alias attaches the id of an already
 * completed anchored node again. At stream end, the root's alias-expanded weight is checked
 * against a budget derived from the weight as written. Value pairs a node id with the key path
 * that reached it. read_record, read_sequence and the scalar readers descend through Value::child
 * and Value::item, so every error carries a path and a mark.
 */
#include "core/yaml_reader.hpp"

#include <yaml.h>

#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace kolma::core::yaml {
namespace {

// Weights saturate at this value instead of wrapping, so any fan-out of aliases, however large,
// still compares as over budget.
constexpr uint64_t kWeightMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kWeightMax - b ? kWeightMax : a + b; }

// libyaml marks are zero-based; Mark is one-based.
Mark mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

std::string position(const Mark& m) {
  return " at line " + std::to_string(m.line) + " column " + std::to_string(m.column);
}

// libyaml's own description of a syntax error, with where it happened and,
// when known, what it was in the middle of.
std::string syntax_error(const yaml_parser_t& p) {
  // A memory error has no problem text. A reader error, such as bad input encoding, has a byte
  // offset but no line.
  if (p.error == YAML_MEMORY_ERROR) return "out of memory while parsing YAML";
  std::string text = p.problem ? p.problem : "unknown YAML error";
  if (p.error == YAML_READER_ERROR) return text + " at byte " + std::to_string(p.problem_offset);
  text += position(mark_of(p.problem_mark));
  // When libyaml names what it was parsing, that construct and its own position follow the
  // problem.
  if (p.context) text += std::string(", ") + p.context + position(mark_of(p.context_mark));
  return text;
}

// Owns a yaml_parser_t and deletes it only if initialization succeeded. Copying is deleted, since
// two copies would delete one parser twice.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// live is set only after yaml_parser_parse succeeds. An event that failed to parse is never
// deleted, and every early return from the loop frees the current event.
struct Event {
  yaml_event_t event{};
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&event);
  }
};

// The core-schema null forms, with empty text counting as null.
bool is_null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> bool_text(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// Once overflow is set, magnitude stops growing and keeps its last value.
struct IntLiteral {
  bool negative = false;
  bool overflow = false;
  uint64_t magnitude = 0;
};

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is at least every base, so any other character fails the digit check in int_literal.
  return 99;
}

// Integers of the YAML 1.2 core schema, with a sign allowed before every base.
std::optional<IntLiteral> int_literal(std::string_view t) {
  IntLiteral out;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    out.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  unsigned base = 10;
  // The size check keeps a bare "0x" in base 10, where 'x' then fails. "-0x1F" reads as negative
  // with base 16 and magnitude 31.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : (t[1] == 'o' ? 8 : 2);
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    int d = digit_value(c);
    if (d >= static_cast<int>(base)) return std::nullopt;
    // magnitude * base + d exceeds the maximum exactly when magnitude > (max - d) / base, tested
    // without overflowing.
    if (out.magnitude > (kWeightMax - static_cast<uint64_t>(d)) / base) out.overflow = true;
    if (!out.overflow) out.magnitude = out.magnitude * base + static_cast<uint64_t>(d);
  }
  return out;
}

bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Floats of the YAML 1.2 core schema.
bool is_float_text(std::string_view t) {
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  std::string_view mantissa = t, exponent;
  if (auto e = t.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = t.substr(0, e);
    exponent = t.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    if (!all_digits(exponent)) return false;
  }
  auto dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_digits(mantissa);
  std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
  // ".5" and "1." are accepted; "." is not, because all_digits rejects the empty fraction.
  if (whole.empty()) return all_digits(fraction);
  return all_digits(whole) && (fraction.empty() || all_digits(fraction));
}

// {"a", "b"} gives "one of `a`, `b`".
std::string join_variants(std::span<const std::string_view> variants) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(variants[i]) + "`";
  }
  return out;
}

}  // namespace

Read<Document> Document::parse(std::string_view text, const Limits& limits) {
  Parser parser(text);
  if (!parser.ok()) return std::unexpected(std::string("out of memory while parsing YAML"));

  Document doc;
  // weight and nodes_ stay index-aligned, since each node pushes exactly one weight.
  std::vector<uint64_t> weight;  // per node, with every alias expanded
  uint64_t written_weight = 0;   // the document as written, aliases counted once
  // A collection being built, with its anchor held back until the collection closes.
  struct Open {
    uint32_t id;
    std::optional<std::string> anchor;
  };
  std::vector<Open> open;
  // A later anchor with the same name overwrites an earlier one; aliases resolve to the most
  // recent definition.
  std::unordered_map<std::string, uint32_t> anchors;
  // Anchors on collections still open, used only to tell a recursive alias apart from an unknown
  // one.
  std::unordered_set<std::string> open_anchors;
  std::optional<uint32_t> root;
  int documents = 0;

  // The first node with nothing open becomes the root. Every later node goes to the innermost open
  // collection, so mapping keys and values alternate in the order they arrive.
  auto attach = [&](uint32_t id) {
    if (open.empty()) root = id;
    else doc.nodes_[open.back().id].children.push_back(id);
  };
  auto new_node = [&](NodeKind kind, const yaml_mark_t& m) -> std::optional<uint32_t> {
    // Ids are uint32_t, so new nodes are refused before the count would overflow.
    if (doc.nodes_.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
    Node n;
    n.kind = kind;
    n.mark = mark_of(m);
    doc.nodes_.push_back(std::move(n));
    weight.push_back(1);
    written_weight = saturating_add(written_weight, 1);
    return static_cast<uint32_t>(doc.nodes_.size() - 1);
  };
  auto anchor_of = [](const yaml_char_t* a) -> std::optional<std::string> {
    if (a == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(a));
  };
  const std::string too_large = "YAML document too large";

  for (;;) {
    Event ev;
    if (!yaml_parser_parse(parser.get(), &ev.event)) return std::unexpected(syntax_error(*parser.get()));
    ev.live = true;
    const yaml_event_t& e = ev.event;
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Only the first document start is accepted.
        if (++documents > 1) {
          return std::unexpected(
              std::string("deserializing from YAML containing more than one document is not supported"));
        }
        break;
      case YAML_SCALAR_EVENT: {
        auto id = new_node(NodeKind::Scalar, e.start_mark);
        if (!id) return std::unexpected(too_large);
        Node& n = doc.nodes_[*id];
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        // A quoted scalar such as "5", or a tagged one such as !!str 5, stays text.
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.data.scalar.tag == nullptr;
        // A scalar weighs 1 plus its byte length, so "abc" weighs 4. new_node already added the 1
        // to written_weight.
        weight[*id] = saturating_add(1, n.text.size());
        written_weight = saturating_add(written_weight, n.text.size());
        attach(*id);
        // A scalar is complete when it arrives, so its anchor is usable at once.
        if (auto a = anchor_of(e.data.scalar.anchor)) anchors[*a] = *id;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // open.size() counts the enclosing collections. With max_depth 128, the 129th nested
        // collection is refused.
        if (open.size() >= limits.max_depth) {
          return std::unexpected("nesting deeper than " + std::to_string(limits.max_depth) + " levels" +
                                 position(mark_of(e.start_mark)));
        }
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        auto id = new_node(seq ? NodeKind::Sequence : NodeKind::Mapping, e.start_mark);
        if (!id) return std::unexpected(too_large);
        attach(*id);
        auto a = anchor_of(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        if (a) open_anchors.insert(*a);
        open.push_back(Open{*id, std::move(a)});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The parser pairs each end event with a start event, so open.back() is the collection
        // closing here.
        Open done = std::move(open.back());
        open.pop_back();
        uint64_t w = 1;
        // An alias child adds its target's full weight each time it appears. For [&a xx, *a, *a],
        // the scalar weighs 3 and the sequence 1+3+3+3 = 10, while written_weight is 6.
        for (uint32_t child : doc.nodes_[done.id].children) w = saturating_add(w, weight[child]);
        weight[done.id] = w;
        // An anchor becomes usable only once its node is complete, so an
        // alias can never refer to a node that contains it.
        if (done.anchor) {
          open_anchors.erase(*done.anchor);
          anchors[*done.anchor] = done.id;
        }
        break;
      }
      case YAML_ALIAS_EVENT: {
        std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          std::string what = open_anchors.count(name) ? "recursive alias `" : "unknown anchor `";
          return std::unexpected(what + name + "`" + position(mark_of(e.start_mark)));
        }
        // An alias counts 1 as written. attach reuses the target id, so the node is shared, not
        // copied.
        written_weight = saturating_add(written_weight, 1);
        attach(it->second);
        break;
      }
      case YAML_STREAM_END_EVENT: {
        if (!root) {
          Node empty;  // no document at all: an empty plain scalar
          doc.nodes_.push_back(std::move(empty));
          weight.push_back(1);
          root = static_cast<uint32_t>(doc.nodes_.size() - 1);
        }
        uint64_t budget = limits.expansion_ratio != 0 && written_weight > kWeightMax / limits.expansion_ratio
                              ? kWeightMax
                              : written_weight * limits.expansion_ratio;
        if (budget < limits.min_expanded_weight) budget = limits.min_expanded_weight;
        // Nested aliases multiply weight at each level, so a small file can exceed the budget
        // here.
        if (weight[*root] > budget) {
          return std::unexpected(std::string("YAML aliases expand beyond the allowed document size"));
        }
        doc.root_ = *root;
        return doc;
      }
      // Stream start, document end and any other events carry nothing to build.
      default:
        break;
    }
  }
}

// A key with nothing after it parses as an empty plain scalar. A quoted "" is not empty.
bool Value::is_empty() const {
  const Node& n = node();
  return n.kind == NodeKind::Scalar && n.plain && n.text.empty();
}

bool Value::is_null() const {
  const Node& n = node();
  return n.kind == NodeKind::Scalar && n.plain && is_null_text(n.text);
}

// The order matters: "true" is reported as a boolean, and "12" as an integer rather than a float.
std::string Value::found() const {
  const Node& n = node();
  if (n.kind == NodeKind::Sequence) return "sequence";
  if (n.kind == NodeKind::Mapping) return "map";
  if (n.plain) {
    if (is_null_text(n.text)) return "unit value";
    if (bool_text(n.text)) return "boolean `" + n.text + "`";
    if (int_literal(n.text)) return "integer `" + n.text + "`";
    if (is_float_text(n.text)) return "floating point `" + n.text + "`";
  }
  return "string \"" + n.text + "\"";
}

std::string Value::error(std::string_view what) const {
  std::string out;
  if (!path_.empty()) out = path_ + ": ";
  out += what;
  const Mark& m = node().mark;
  if (m.line != 1 || m.column != 1) out += position(m);
  return out;
}

std::string Value::invalid_type(std::string_view expected) const {
  return error("invalid type: " + found() + ", expected " + std::string(expected));
}

Value Value::child(std::string_view key, uint32_t id) const {
  // Keys under the root appear bare, and deeper ones are joined with '.'. item appends "[i]",
  // giving paths such as "a.b[2]".
  return Value(*doc_, id, path_.empty() ? std::string(key) : path_ + "." + std::string(key));
}

Value Value::item(std::size_t index, uint32_t id) const {
  return Value(*doc_, id, path_ + "[" + std::to_string(index) + "]");
}

Read<std::string> read_text(const Value& v) {
  // Any scalar counts as text, so a plain 5 reads as "5" and ~ reads as "~".
  if (v.node().kind != NodeKind::Scalar) return std::unexpected(v.invalid_type("a string"));
  return v.node().text;
}

Read<bool> read_bool(const Value& v) {
  const Node& n = v.node();
  if (n.kind == NodeKind::Scalar && n.plain) {
    if (auto b = bool_text(n.text)) return *b;
  }
  return std::unexpected(v.invalid_type("a boolean"));
}

Read<uint64_t> read_unsigned(const Value& v, uint64_t max) {
  const std::string expected = "an unsigned integer";
  const Node& n = v.node();
  if (n.kind != NodeKind::Scalar || !n.plain) return std::unexpected(v.invalid_type(expected));
  auto lit = int_literal(n.text);
  // "-0" is accepted as 0. Any other negative number is a type error, not a range error.
  if (!lit || (lit->negative && (lit->magnitude != 0 || lit->overflow))) {
    return std::unexpected(v.invalid_type(expected));
  }
  // "0x10" with a max of 15 is reported as invalid value: integer `0x10`, expected an unsigned
  // integer no greater than 15.
  if (lit->overflow || lit->magnitude > max) {
    return std::unexpected(
        v.error("invalid value: " + v.found() + ", expected " + expected + " no greater than " + std::to_string(max)));
  }
  return lit->magnitude;
}

Read<std::size_t> read_variant(const Value& v, std::span<const std::string_view> variants) {
  const Node& n = v.node();
  if (n.kind != NodeKind::Scalar) return std::unexpected(v.invalid_type("a YAML tag starting with '!'"));
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // Matching is exact and case-sensitive, and the first equal variant gives the index.
    if (n.text == variants[i]) return i;
  }
  return std::unexpected(v.error("unknown variant `" + n.text + "`, expected " + join_variants(variants)));
}

Status read_sequence(const Value& v, const std::function<Status(const Value&)>& item) {
  // A bare key reads as an empty list without calling item. The first failing item ends the read.
  if (v.is_empty()) return {};
  const Node& n = v.node();
  if (n.kind != NodeKind::Sequence) return std::unexpected(v.invalid_type("a sequence"));
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    Status s = item(v.item(i, n.children[i]));
    if (!s) return s;
  }
  return {};
}

Read<std::vector<std::string>> read_text_list(const Value& v) {
  return read_list<std::string>(v, [](const Value& item) { return read_text(item); });
}

Read<std::vector<bool>> read_record(const Value& v, std::string_view struct_name,
                                    std::span<const std::string_view> fields,
                                    const std::function<Status(std::size_t, const Value&)>& read_field) {
  std::vector<bool> seen(fields.size(), false);
  if (v.is_empty()) return seen;
  const Node& n = v.node();
  if (n.kind != NodeKind::Mapping) return std::unexpected(v.invalid_type("struct " + std::string(struct_name)));
  const Document& doc = v.document();
  // Children come in key and value pairs, and k + 1 < size keeps the last read within a pair.
  for (std::size_t k = 0; k + 1 < n.children.size(); k += 2) {
    const Node& key = doc.node(n.children[k]);
    if (key.kind != NodeKind::Scalar) {
      // A Value for the key node is built so the error points at the key, while keeping the
      // record's path.
      return std::unexpected(Value(doc, n.children[k], v.path()).invalid_type("field identifier"));
    }
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (key.text == fields[i]) {
        index = i;
        break;
      }
    }
    // Keys not in fields are never checked for duplicates.
    if (index == fields.size()) continue;  // unknown keys are skipped whole
    if (seen[index]) return std::unexpected(v.error("duplicate field `" + key.text + "`"));
    seen[index] = true;
    // The field's Value carries the record path extended by the key text.
    Status s = read_field(index, v.child(key.text, n.children[k + 1]));
    if (!s) return std::unexpected(std::move(s.error()));
  }
  return seen;
}

std::string missing_field(const Value& record, std::string_view name) {
  return record.error("missing field `" + std::string(name) + "`");
}

Status require_fields(const Value& record, std::span<const std::string_view> fields, const std::vector<bool>& seen,
                      std::initializer_list<std::size_t> required) {
  // Indices are checked in the order given, and only the first missing field is reported.
  for (std::size_t index : required) {
    if (!seen[index]) return std::unexpected(missing_field(record, fields[index]));
  }
  return {};
}

}  // namespace kolma::core::yaml
