// The reverse call graph packed for walks that run again and again over it:
// every name numbered, the callers of each name side by side in one array.
// A walk then follows numbers through a few contiguous blocks instead of
// hashing texts and chasing set nodes spread over the heap, and allocates a
// few blocks instead of a node and a copied text for every name it meets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"
#include "atlas/records.hpp"

namespace kolma::atlas {

class CallerLists {
 public:
  using Name = uint32_t;

  // `callees[i]` is what `edges[i]` calls. Each list holds a caller once, in
  // the order a NameSet filled edge by edge hands its members out (the order
  // the walks over a CallerMap report). The texts must outlive the lists.
  // Fails only on Ctrl-C.
  static Result<CallerLists> build(std::span<const CallEdge> edges, std::span<const std::string_view> callees,
                                   InterruptCheck& check);

  // The number of a caller or callee text, compared byte for byte.
  std::optional<Name> find(std::string_view text) const;
  std::string_view text(Name name) const { return texts_[name]; }
  std::size_t size() const { return texts_.size(); }

  // The file of the first call that `name` makes; empty for a name that makes none.
  std::string_view file_of(Name name) const { return files_[name]; }

  std::span<const Name> callers_of(Name callee) const {
    return std::span<const Name>(callers_).subspan(starts_[callee], starts_[callee + 1] - starts_[callee]);
  }

  // What transitive_callers over a CallerMap gives, as numbers: everything
  // that reaches `start` within `max_depth` calls, breadth first, each name
  // once at its shortest distance, `start` itself never. Fails only when
  // `check` sees Ctrl-C.
  Result<std::vector<Name>> transitive_callers(Name start, uint32_t max_depth, InterruptCheck& check) const;

 private:
  std::vector<std::string_view> texts_;
  std::vector<std::string_view> files_;
  std::unordered_map<std::string_view, Name> numbers_;
  // The callers of name n are callers_[starts_[n]] up to callers_[starts_[n + 1]].
  std::vector<uint32_t> starts_;
  std::vector<Name> callers_;
};

}  // namespace kolma::atlas
