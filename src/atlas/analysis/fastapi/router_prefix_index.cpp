#include "atlas/analysis/fastapi/router_prefix_index.hpp"

#include <random>
#include <utility>

namespace kolma::atlas {

namespace {

// Polynomial hashing modulo the Mersenne prime 2^61 - 1: a product reduces
// with a shift and a mask, and with a random base two different texts of one
// length collide with a chance of about length / 2^61.
constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

std::uint64_t reduce(std::uint64_t value) { return value >= kModulus ? value - kModulus : value; }

std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return reduce(static_cast<std::uint64_t>(product & kModulus) + static_cast<std::uint64_t>(product >> 61));
}

std::uint64_t random_base() {
  std::random_device device;
  const std::uint64_t drawn = (std::uint64_t{device()} << 32) ^ device();
  return 256 + drawn % (kModulus - 256);
}

}  // namespace

RouterPrefixIndex::RouterPrefixIndex() : base_(random_base()) {}

std::uint64_t RouterPrefixIndex::extend(std::uint64_t hash, char byte) const {
  return reduce(multiply(hash, base_) + static_cast<unsigned char>(byte) + 1);
}

const RouterPrefixIndex::Names* RouterPrefixIndex::find(std::string_view prefix, Key key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  for (const Entry& entry : it->second) {
    if (entry.prefix == prefix) return &entry.names;
  }
  return nullptr;
}

Status RouterPrefixIndex::add(std::string_view prefix, std::string name, InterruptCheck& check) {
  std::uint64_t hash = 0;
  for (char byte : prefix) {
    if (auto s = check.step(); !s) return s;
    hash = extend(hash, byte);
  }
  if (has_length_.size() <= prefix.size()) has_length_.resize(prefix.size() + 1);
  has_length_[prefix.size()] = true;
  std::vector<Entry>& bucket = entries_[Key{prefix.size(), hash}];
  for (Entry& entry : bucket) {
    if (entry.prefix == prefix) {
      entry.names.insert(std::move(name));
      return {};
    }
  }
  bucket.push_back(Entry{std::string(prefix), Names{std::move(name)}});
  return {};
}

Result<RouterPrefixIndex::Match> RouterPrefixIndex::match(std::string_view prefix, InterruptCheck& check) const {
  // Leads whose length and hash are known, shortest first; a hash hit is
  // only a likely match until its text is compared.
  std::vector<Key> hits;
  std::uint64_t hash = 0;
  for (std::size_t length = 1; length <= prefix.size(); ++length) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    hash = extend(hash, prefix[length - 1]);
    if (length == prefix.size()) break;
    if (length >= has_length_.size() || !has_length_[length]) continue;
    const bool at_cut = prefix[length - 1] == '/' || prefix[length] == '/';
    if (at_cut && entries_.contains(Key{length, hash})) hits.push_back(Key{length, hash});
  }
  Match out;
  out.same = find(prefix, Key{prefix.size(), hash});
  for (auto it = hits.rbegin(); it != hits.rend() && !out.longest_lead; ++it) {
    out.longest_lead = find(prefix.substr(0, it->length), *it);
  }
  return out;
}

}  // namespace kolma::atlas
