#include "atlas/analysis/caller_lists.hpp"

#include <functional>
#include <unordered_set>
#include <utility>

namespace kolma::atlas {

namespace {

// A caller carrying the hash of its text, so that a set of them places and
// rehashes its members as a NameSet of the texts, filled in the same order,
// does: both hand their members out in the same order.
struct HashedCaller {
  CallerLists::Name name;
  std::size_t hash;
  bool operator==(const HashedCaller& other) const { return name == other.name; }
};

struct HashOfText {
  std::size_t operator()(const HashedCaller& caller) const noexcept { return caller.hash; }
};

}  // namespace

Result<CallerLists> CallerLists::build(std::span<const CallEdge> edges, std::span<const std::string_view> callees,
                                       InterruptCheck& check) {
  // Numbers are 32 bits wide: a graph of four billion call rows would not
  // have fitted in memory to begin with.
  CallerLists lists;
  std::vector<std::size_t> hashes;  // by name
  auto number = [&](std::string_view text) {
    const auto [it, added] = lists.numbers_.try_emplace(text, static_cast<Name>(lists.texts_.size()));
    if (added) {
      lists.texts_.push_back(text);
      hashes.push_back(std::hash<std::string_view>{}(text));
    }
    return it->second;
  };
  struct Call {
    Name caller;
    Name callee;
  };
  std::vector<Call> calls(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    calls[i] = Call{number(edges[i].caller_qualified_name), number(callees[i])};
  }

  lists.files_.resize(lists.texts_.size());
  // Backwards, so that each name keeps the file of its first call.
  for (std::size_t i = edges.size(); i-- > 0;) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    lists.files_[calls[i].caller] = edges[i].caller_file;
  }

  std::vector<std::unordered_set<HashedCaller, HashOfText>> sets(lists.texts_.size());
  for (const Call& call : calls) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    sets[call.callee].insert(HashedCaller{call.caller, hashes[call.caller]});
  }
  lists.starts_.resize(sets.size() + 1);
  for (std::size_t n = 0; n < sets.size(); ++n) {
    lists.starts_[n + 1] = lists.starts_[n] + static_cast<uint32_t>(sets[n].size());
  }
  lists.callers_.reserve(lists.starts_.back());
  for (const auto& set : sets) {
    if (auto s = check.step(set.size()); !s) return fail(std::move(s.error()));
    for (const HashedCaller& caller : set) lists.callers_.push_back(caller.name);
  }
  return lists;
}

std::optional<CallerLists::Name> CallerLists::find(std::string_view text) const {
  const auto it = numbers_.find(text);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<CallerLists::Name>> CallerLists::transitive_callers(Name start, uint32_t max_depth,
                                                                       InterruptCheck& check) const {
  std::vector<bool> seen(texts_.size());
  seen[start] = true;
  // Marking on discovery lists each name once, at its shortest distance, and ends on cycles.
  std::vector<std::pair<Name, uint32_t>> queue{{start, 0}};
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const auto [name, depth] = queue[next];
    if (depth >= max_depth) continue;
    for (Name caller : callers_of(name)) {
      if (auto s = check.step(); !s) return fail(std::move(s.error()));
      if (seen[caller]) continue;
      seen[caller] = true;
      queue.emplace_back(caller, depth + 1);
    }
  }
  std::vector<Name> reached;
  reached.reserve(queue.size() - 1);
  for (std::size_t i = 1; i < queue.size(); ++i) reached.push_back(queue[i].first);
  return reached;
}

}  // namespace kolma::atlas
