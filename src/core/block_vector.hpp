// A sequence that grows a block at a time and never moves what it holds.
//
// A vector that outgrows its buffer copies everything into one twice as
// large and holds both while it does: for the millions of rules a
// repository's ignore files can make, the old and the new buffer together
// are three times what the rules need at that moment, and the copy is a
// pause nothing can cut short. Here growing allocates one more block; what
// is held is at most one block beyond what the elements need, and that is
// what capacity_bytes() counts.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kolma::core {

template <class T>
class BlockVector {
 public:
  static constexpr std::size_t kBlockShift = 10;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;

  BlockVector() = default;
  // A copy would not keep the blocks' room, which the counting relies on.
  BlockVector(const BlockVector&) = delete;
  BlockVector& operator=(const BlockVector&) = delete;
  BlockVector(BlockVector&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  BlockVector& operator=(BlockVector&& other) noexcept {
    release();
    blocks_ = std::move(other.blocks_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  ~BlockVector() { release(); }

  T& operator[](std::size_t i) { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
  const T& operator[](std::size_t i) const { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
  const T& back() const { return blocks_.back().back(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The elements block by block, for a loop over many that would rather not
  // find its block again for each: block `b` holds the elements from
  // b * kBlockSize on, side by side.
  std::size_t block_count() const { return blocks_.size(); }
  std::span<const T> block(std::size_t b) const { return blocks_[b]; }

  // The memory the sequence holds beyond its own size: every block's room
  // and the list of blocks (what the elements hold elsewhere is theirs).
  std::uint64_t capacity_bytes() const { return bytes_for(capacity_, blocks_.capacity()); }
  // What capacity_bytes() comes to once one more element is in: a caller
  // bounding the memory asks before it pushes, not after.
  std::uint64_t capacity_bytes_after_push() const {
    if (size_ < capacity_) return capacity_bytes();
    const Growth next = growth();
    return bytes_for(capacity_after(next), next.list_room);
  }

  void push_back(T&& value) {
    if (size_ == capacity_) {
      const Growth next = growth();
      const std::size_t room = capacity_after(next);
      blocks_.reserve(next.list_room);
      (next.new_block ? blocks_.emplace_back() : blocks_.back()).reserve(next.block_room);
      capacity_ = room;
    }
    blocks_.back().push_back(std::move(value));
    ++size_;
  }

 private:
  // The first block starts small and doubles up to a whole one, so that a
  // handful of elements holds room for a handful; later blocks are whole.
  // Only the first block is ever moved, a block's worth at most.
  static constexpr std::size_t kFirstBlockRoom = 4;

  struct Growth {
    bool new_block;
    std::size_t block_room;  // of the block the next element goes into
    std::size_t list_room;
  };

  Growth growth() const {
    if (!blocks_.empty() && blocks_.back().capacity() < kBlockSize) {
      return {false, std::min(2 * blocks_.back().capacity(), kBlockSize), blocks_.capacity()};
    }
    const std::size_t list_room = blocks_.size() < blocks_.capacity() ? blocks_.capacity() : 2 * blocks_.capacity() + 1;
    return {true, blocks_.empty() ? kFirstBlockRoom : kBlockSize, list_room};
  }
  // Frees what it holds. The blocks come from malloc's heap, so that the
  // next walk reading the same files reuses them without faulting in fresh
  // pages; but a freed heap stays with the process, pinned by whatever was
  // allocated after it, so a large set is given back to the system at once,
  // with what its elements held.
  void release() noexcept {
    const bool large = capacity_bytes() >= kGivenBackFrom;
    std::vector<Block>().swap(blocks_);
    size_ = capacity_ = 0;
    if (large) ::malloc_trim(0);
  }
  static constexpr std::uint64_t kGivenBackFrom = std::uint64_t{64} << 20;

  std::size_t capacity_after(const Growth& next) const {
    return capacity_ - (next.new_block ? 0 : blocks_.back().capacity()) + next.block_room;
  }
  static std::uint64_t bytes_for(std::size_t room, std::size_t list_room) {
    return std::uint64_t{room} * sizeof(T) + std::uint64_t{list_room} * sizeof(Block);
  }

  using Block = std::vector<T>;

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the room of all blocks together
};

}  // namespace kolma::core
