/*
 * Routes every user of the scan set through one walk that drops files the security filter refuses,
 * and digests that set so a later probe can compare it. visit_scan_set builds the project walk
 * only when none is passed, and reports each refused file to `denied` before moving on.
 * ScanSetDigest hashes each file's root-relative path and a fixed stat tail with BLAKE3, then adds
 * the two 64-bit halves into running sums, so any visiting order gives the same text. The clock
 * helpers supply the nanosecond times recorded beside the digest.
 */
#include "atlas/scan_set.hpp"

#include <array>
#include <chrono>

#include "atlas/atlas.hpp"
#include "blake3.h"
#include "core/hex.hpp"

namespace kolma::atlas {

namespace {

constexpr uint64_t kNanosPerSec = 1'000'000'000;

// Writes the value as eight little-endian bytes, lowest first: 0x0102 becomes 02 01 00 00 00 00 00
// 00.
void put_le(unsigned char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Reverses put_le by walking from the last byte to the first and shifting left each time, so the
// first byte ends up lowest.
uint64_t get_le(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

Status visit_scan_set(const Atlas& atlas, const std::function<WalkStep(const WalkedFile&)>& visitor,
                      const std::function<void(const WalkedFile&)>& denied, WalkLimits* limits,
                      const UnreadableDirectory& unreadable, WalkedChains* chains, const FileWalker* walk) {
  std::optional<FileWalker> project_walk;
  // The optional owns the walk built here and lives until the return, so `walk` stays valid for
  // the whole visit.
  if (walk == nullptr) walk = &project_walk.emplace(atlas.project_walk());
  return walk->visit_python_files(
          [&](const WalkedFile& file) {
            if (!atlas.is_file_allowed(file.path)) {
              if (denied) denied(file);
              // A refused file never ends the walk, whatever `denied` does.
              return WalkStep::Continue;
            }
            return visitor(file);
          },
          limits, unreadable, chains);
}

ScanSetDigest::ScanSetDigest(const std::filesystem::path& root) : root_prefix_(root.native()) {
  // One trailing separator, so stripping it leaves no leading `/`: root `/p` gives prefix `/p/`,
  // and `/p/a.py` becomes `a.py`.
  if (root_prefix_.empty() || root_prefix_.back() != '/') root_prefix_.push_back('/');
}

void ScanSetDigest::add(const WalkedFile& file) {
  // The walk joins the root and the names below it, so the relative path is
  // what follows the root; the raw bytes are hashed, names that are not
  // UTF-8 included.
  std::string_view path = file.path.native();
  if (path.starts_with(root_prefix_)) path.remove_prefix(root_prefix_.size());

  // The path cannot hold a NUL byte, so the NUL ends it unambiguously and a
  // fixed-size tail follows: presence flags, size, seconds, nanoseconds.
  std::array<unsigned char, 1 + 1 + 3 * 8> tail{};
  // Byte 0 stays zero as the NUL; the flags tell an absent size or time from a zero one, so a
  // missing time and the epoch hash differently.
  tail[1] = static_cast<unsigned char>((file.size ? 1 : 0) | (file.modified_at ? 2 : 0));
  put_le(&tail[2], file.size.value_or(0));
  if (file.modified_at) {
    put_le(&tail[10], static_cast<uint64_t>(file.modified_at->tv_sec));
    put_le(&tail[18], static_cast<uint64_t>(file.modified_at->tv_nsec));
  }

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, path.data(), path.size());
  blake3_hasher_update(&hasher, tail.data(), tail.size());
  unsigned char hash[16];
  blake3_hasher_finalize(&hasher, hash, sizeof hash);
  // Each lane wraps modulo 2^64, which keeps the sum independent of order; a file added twice
  // counts twice.
  sum_[0] += get_le(hash);
  sum_[1] += get_le(hash + 8);
}

std::string ScanSetDigest::text() const {
  unsigned char bytes[16];
  put_le(bytes, sum_[0]);
  put_le(bytes + 8, sum_[1]);
  return core::to_hex(bytes, sizeof bytes);
}

bool ScanSetDigest::is_well_formed(std::string_view text) {
  return text.size() == 32 &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

uint64_t wall_clock_ns() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock set before the epoch yields 0 rather than a wrapped huge value.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

std::optional<uint64_t> past_mtime_ns(const WalkedFile& file, uint64_t now_ns) {
  if (!file.modified_at || file.modified_at->tv_sec < 0) return std::nullopt;
  const auto secs = static_cast<uint64_t>(file.modified_at->tv_sec);
  // Compared in whole seconds first so the multiplication below cannot overflow: secs is at most
  // now_ns / 10^9.
  if (secs > now_ns / kNanosPerSec) return std::nullopt;
  const uint64_t ns = secs * kNanosPerSec + static_cast<uint64_t>(file.modified_at->tv_nsec);
  // Catches the same second with later nanoseconds: now at 5.2 s and a time of 5.7 s is still the
  // future.
  if (ns > now_ns) return std::nullopt;
  return ns;
}

}  // namespace kolma::atlas
