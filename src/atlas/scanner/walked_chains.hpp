// The ignore chains one walk built, by directory, kept for whatever judges
// paths as that walk would later in the same call: the staleness gate's
// retry of the files the last scan could not read starts from the chains its
// own walk has just built, so that no ignore file is read twice in one
// query. A chain names the rules of its directory as the walk found them a
// moment ago; nothing in it holds the walk's descriptors or its file gate.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "atlas/scanner/ignore_stack.hpp"

namespace kolma::atlas {

class WalkedChains {
 public:
  // Keeps `chain` for its directory (the root joined with its place below
  // it, as the walk spells it).
  void keep(const std::shared_ptr<const IgnoreStack>& chain) { chains_.insert_or_assign(chain->dir().native(), chain); }

  // The chain kept for `dir`, or null when the walk did not build one.
  std::shared_ptr<const IgnoreStack> find(const std::string& dir) const {
    const auto found = chains_.find(dir);
    return found == chains_.end() ? nullptr : found->second;
  }

 private:
  std::unordered_map<std::string, std::shared_ptr<const IgnoreStack>> chains_;
};

}  // namespace kolma::atlas
