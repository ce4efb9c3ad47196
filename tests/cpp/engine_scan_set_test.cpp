/*
 * Tests the scan-set digest and the modification-time bound. The digest is built by adding each
 * walked file under the fixed root "/proj" and then reading its text. The tests check that the
 * digest does not depend on the order of files, that it changes with any difference in path, size
 * or time, and that it is 32 '0' characters when there are no files. past_mtime_ns gives a file's
 * time in nanoseconds only when that time lies between the epoch and the given now.
 */
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "atlas/scan_set.hpp"

using namespace kolma::atlas;

namespace {

// Builds a WalkedFile under /proj with its third field empty. Size and time may be empty, as for a
// dangling link.
WalkedFile walked(const std::string& rel, std::optional<uint64_t> size, std::optional<timespec> modified) {
  return WalkedFile{std::filesystem::path("/proj") / rel, size, std::nullopt, modified};
}

// Adds the files in the given order, so calling it on {a, b} and on {b, a} tests order
// independence.
std::string digest_of(const std::vector<WalkedFile>& files) {
  ScanSetDigest digest("/proj");
  for (const WalkedFile& f : files) digest.add(f);
  return digest.text();
}

}  // namespace

TEST_CASE("scan set digest: order-independent, and moved by any change of path, size or time") {
  const WalkedFile a = walked("pkg/a.py", 10, timespec{1700000000, 5});
  const WalkedFile b = walked("b.py", 20, timespec{1700000001, 0});
  const std::string both = digest_of({a, b});
  CHECK(both == digest_of({b, a}));
  CHECK(ScanSetDigest::is_well_formed(both));
  CHECK(digest_of({}) == std::string(32, '0'));

  // Each set differs from {a, b} in exactly one way, so a changed digest for each shows that that
  // field takes part.
  const std::vector<WalkedFile> changed[] = {
      {a},                                                          // a file gone
      {a, b, walked("c.py", 0, timespec{0, 0})},                    // a file added
      {a, walked("pkg/b.py", 20, timespec{1700000001, 0})},         // moved
      {a, walked("b.py", 21, timespec{1700000001, 0})},             // resized
      {a, walked("b.py", 20, timespec{1700000001, 1})},             // a nanosecond later
      {a, walked("b.py", 20, timespec{1600000000, 0})},             // restored to an older time
      {a, walked("b.py", std::nullopt, std::nullopt)},              // now a dangling link
  };
  for (const auto& files : changed) CHECK(digest_of(files) != both);

  CHECK_FALSE(ScanSetDigest::is_well_formed(""));
  CHECK_FALSE(ScanSetDigest::is_well_formed(std::string(32, 'A')));
  // Both the right length with upper-case 'A' characters and 31 zeros are refused, so a digest
  // must pass both a length check and a character check.
  CHECK_FALSE(ScanSetDigest::is_well_formed(std::string(31, '0')));
}

TEST_CASE("scan set: a modification time counts only between the epoch and now") {
  // now is 1,700,000,000 seconds in nanoseconds. The first case maps exactly to now, one
  // nanosecond earlier maps to now - 1, and one nanosecond later is refused.
  const uint64_t now = 1'700'000'000'000'000'000;
  struct Case {
    std::optional<timespec> modified;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {timespec{1'700'000'000, 0}, now},
      {timespec{1'699'999'999, 999'999'999}, now - 1},
      {timespec{1'700'000'000, 1}, std::nullopt},
      {timespec{-1, 0}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) CHECK(past_mtime_ns(walked("a.py", 1, c.modified), now) == c.expected);
}
