#include "atlas/analysis/nearest_module_index.hpp"

namespace kolma::atlas {

namespace {

// The dot-separated pieces of a module path, as common_module_prefix_len
// counts them: every text has at least one, and empty pieces count.
class Pieces {
 public:
  explicit Pieces(std::string_view path) : rest_(path) {}
  bool next(std::string_view& piece) {
    if (done_) return false;
    const std::size_t dot = rest_.find('.');
    piece = rest_.substr(0, dot);
    if (dot == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(dot + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Within one subtree every candidate shares the same number of pieces with
// the reference, so the smaller qualified name wins; the earlier of equals
// stays.
void offer(const Artifact*& winner, const Artifact* candidate) {
  if (winner == nullptr || std::string_view(candidate->qualified_name) < std::string_view(winner->qualified_name)) {
    winner = candidate;
  }
}

}  // namespace

uint32_t NearestModuleIndex::new_node() {
  winner_.push_back(nullptr);
  return static_cast<uint32_t>(winner_.size() - 1);
}

Result<NearestModuleIndex::List> NearestModuleIndex::add(std::span<const Artifact* const> candidates,
                                                         InterruptCheck* check) {
  const List root = new_node();
  for (const Artifact* candidate : candidates) {
    uint32_t node = root;
    offer(winner_[node], candidate);
    Pieces pieces(candidate->module_path);
    for (std::string_view piece; pieces.next(piece);) {
      if (check != nullptr) {
        if (auto s = check->step(); !s) return fail(std::move(s.error()));
      }
      const auto [it, added] = children_.try_emplace(Step{node, piece}, 0);
      if (added) it->second = new_node();
      node = it->second;
      offer(winner_[node], candidate);
    }
  }
  return root;
}

const Artifact* NearestModuleIndex::nearest(List list, std::string_view reference_module) const {
  // The deepest node on the reference's path holds exactly the candidates
  // that share the most pieces with it.
  uint32_t node = list;
  Pieces pieces(reference_module);
  for (std::string_view piece; pieces.next(piece);) {
    const auto it = children_.find(Step{node, piece});
    if (it == children_.end()) break;
    node = it->second;
  }
  return winner_[node];
}

}  // namespace kolma::atlas
