// A typed reader over libyaml for the policy files a project keeps in .kolma/.
//
// Parsing builds a node tree with line and column marks (aliases resolved to
// the anchored node, shared rather than copied). Typed reads then walk the
// tree along the shape a record expects and produce error texts of one form:
//
//   "<key path>: <what went wrong> at line L column C"
//
// where the key path (such as "blocked_patterns[2].severity") is left out at
// the document root and the position is left out at line 1, column 1.
//
// The policy files come from the analysed repository, so parsing caps the
// nesting depth and the size the document would reach with every alias
// expanded; a hostile file is refused like any malformed one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::core::yaml {

struct Mark {
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based
};

enum class NodeKind : uint8_t { Scalar, Sequence, Mapping };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  // An untagged plain scalar: the only form that can read as null, a flag
  // or a number. Quoted, block and tagged scalars are always text.
  bool plain = true;
  std::string text;                // scalars only
  std::vector<uint32_t> children;  // sequence items; mapping key, value, key, value, ...
  Mark mark;                       // where the node starts
};

struct Limits {
  std::size_t max_depth = 128;
  // The alias-expanded document (nodes plus scalar bytes) may weigh at most
  // max(min_expanded_weight, expansion_ratio x the document as written).
  uint64_t min_expanded_weight = uint64_t{1} << 20;
  uint64_t expansion_ratio = 16;
};

template <class T>
using Read = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

class Document {
 public:
  // Parses a stream of at most one document. A stream without any document
  // (empty, or comments only) reads as an empty plain scalar at line 1.
  static Read<Document> parse(std::string_view text, const Limits& limits = {});

  uint32_t root() const { return root_; }
  const Node& node(uint32_t id) const { return nodes_[id]; }

 private:
  std::vector<Node> nodes_;
  uint32_t root_ = 0;
};

// A node together with the key path that reached it.
class Value {
 public:
  Value(const Document& doc, uint32_t id, std::string path) : doc_(&doc), id_(id), path_(std::move(path)) {}

  const Node& node() const { return doc_->node(id_); }
  const Document& document() const { return *doc_; }
  const std::string& path() const { return path_; }

  // A key followed by nothing, or an empty plain scalar.
  bool is_empty() const;
  // The plain null forms: empty, ~, null, Null, NULL.
  bool is_null() const;

  // How the node is described in error texts: "unit value", "boolean `x`",
  // "integer `x`", "floating point `x`", "string \"x\"", "sequence", "map".
  std::string found() const;

  // The error text for a fault at this node.
  std::string error(std::string_view what) const;
  std::string invalid_type(std::string_view expected) const;

  Value child(std::string_view key, uint32_t id) const;
  Value item(std::size_t index, uint32_t id) const;

 private:
  const Document* doc_;
  uint32_t id_;
  std::string path_;
};

// Any scalar, quoted or plain, taken exactly as written.
Read<std::string> read_text(const Value& v);
// A plain true, True, TRUE, false, False or FALSE.
Read<bool> read_bool(const Value& v);
// A plain decimal, 0x, 0o or 0b integer, optionally with a leading "+",
// no greater than `max`.
Read<uint64_t> read_unsigned(const Value& v, uint64_t max);
// A scalar whose text is exactly one of `variants`; returns its index.
Read<std::size_t> read_variant(const Value& v, std::span<const std::string_view> variants);

// A scalar whose text is exactly one of `texts`, the enumeration's values
// in order.
template <class E>
Read<E> read_enum(const Value& v, std::span<const std::string_view> texts) {
  Read<std::size_t> index = read_variant(v, texts);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// Absent for a plain null form or an empty value, otherwise `read(v)`.
template <class F>
auto read_optional(const Value& v, F&& read) -> Read<std::optional<typename decltype(read(v))::value_type>> {
  if (v.is_null()) return std::nullopt;
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// A sequence, each item read by `item`; an empty value is the empty list.
Status read_sequence(const Value& v, const std::function<Status(const Value&)>& item);

template <class T, class F>
Read<std::vector<T>> read_list(const Value& v, F&& read_item) {
  std::vector<T> out;
  Status s = read_sequence(v, [&](const Value& item) -> Status {
    Read<T> r = read_item(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
    return {};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}

Read<std::vector<std::string>> read_text_list(const Value& v);

// Stores a read value into `slot`, passing a failure on.
template <class T>
Status assign(Read<T> r, T& slot) {
  if (!r) return std::unexpected(std::move(r.error()));
  slot = std::move(*r);
  return {};
}

// A mapping read as the record `struct_name` (an empty value counts as a
// mapping without keys). Keys are matched exactly against `fields`; other
// keys are skipped with their values, a known key seen twice is refused, and
// `read_field(index, value)` reads each known value in document order.
// Returns which fields occurred, so the caller can apply defaults and refuse
// missing required ones with `missing_field`.
Read<std::vector<bool>> read_record(const Value& v, std::string_view struct_name,
                                    std::span<const std::string_view> fields,
                                    const std::function<Status(std::size_t, const Value&)>& read_field);

std::string missing_field(const Value& record, std::string_view name);

// Refuses the first of `required` (indices into `fields`, ascending) that
// `read_record` did not see.
Status require_fields(const Value& record, std::span<const std::string_view> fields, const std::vector<bool>& seen,
                      std::initializer_list<std::size_t> required);

}  // namespace kolma::core::yaml
