// An ignore file the walk consults is charged to the walk's limits as it is
// read, not once it is all in: a file near the size limit takes several of
// the gate's budgets to read, and Ctrl-C would wait for it. One past the
// limit costs nothing to refuse.
#include <doctest/doctest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "atlas/scanner/file_bytes.hpp"
#include "atlas/scanner/walk_limits.hpp"
#include "core/project_files.hpp"
#include "scanner_fixture.hpp"

using kolma::atlas::FileBytes;
using kolma::atlas::FilePlace;
using kolma::atlas::WalkLimits;
namespace fs = std::filesystem;
namespace t = kolma::test;

namespace {

// Bytes this thread has read through read(2) so far, from the page cache or
// a disk alike.
std::uint64_t bytes_read_by_thread() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  FAIL("no rchar in /proc/thread-self/io");
  return 0;
}

// `rules.txt` in `root` with `content`, or of `size` bytes when given; and
// `.ignore`, a link to it.
void plant(const fs::path& root, const std::string& content, std::uint64_t size = 0) {
  const fs::path file = t::write_file(root, "rules.txt", content);
  if (size != 0) fs::resize_file(file, size);  // sparse: nothing to write, all of it to read
  t::make_symlink(root, ".ignore", "rules.txt");
}

struct Reach {
  const char* name;
  fs::path file;  // what is read, by its path from the root
  bool through_project;
};

}  // namespace

TEST_CASE("scanner file bytes: a consulted file is read in pieces charged to the walk's limits as they come") {
  t::TempDir dir;
  const fs::path root = dir.path();
  const kolma::core::ProjectFiles project(root, {});
  const Reach reaches[] = {
      {"a file", "rules.txt", false},
      {"a link judged through the project", ".ignore", true},
  };

  SUBCASE("limits spent part-way through a large file stop its read there") {
    plant(root, "", kolma::atlas::kMaxConsultedFileSize);
    for (const Reach& reach : reaches) {
      CAPTURE(reach.name);
      // Far shorter than reading a hundred megabytes takes, even from the page cache.
      WalkLimits limits("while walking", WalkLimits::Clock::now() + std::chrono::milliseconds(1));
      const std::uint64_t before = bytes_read_by_thread();
      const FileBytes read = kolma::atlas::read_file_bytes(FilePlace::at(root / reach.file),
                                                           reach.through_project ? &project : nullptr, &limits);
      const std::uint64_t read_bytes = bytes_read_by_thread() - before;
      CHECK_FALSE(read.bytes.has_value());
      CHECK(read.error == FileBytes::cut_short().error);
      CHECK(limits.out_of_time());
      // A millisecond's worth of pieces, not the whole file.
      CHECK(read_bytes < kolma::atlas::kMaxConsultedFileSize / 4);
    }
  }

  SUBCASE("a file past the size limit fails unread, told from its size") {
    plant(root, "a.py\n", kolma::atlas::kMaxConsultedFileSize + 1);
    for (const Reach& reach : reaches) {
      CAPTURE(reach.name);
      WalkLimits limits("while walking");
      for (WalkLimits* charged : {&limits, static_cast<WalkLimits*>(nullptr)}) {
        const std::uint64_t before = bytes_read_by_thread();
        const FileBytes read = kolma::atlas::read_file_bytes(FilePlace::at(root / reach.file),
                                                             reach.through_project ? &project : nullptr, charged);
        // Neither a file without rules nor one cut short: too large.
        CHECK_FALSE(read.bytes.has_value());
        CHECK(read.error == EFBIG);
        CHECK(bytes_read_by_thread() - before < kolma::core::kReadPiece);
      }
      CHECK_FALSE(limits.stopped());
    }
  }

  SUBCASE("a file read within the limits is read whole, as without them") {
    // A few pieces and a part of one, none alike.
    std::string content;
    for (int i = 0; content.size() < 3 * kolma::core::kReadPiece + 1000; ++i) content += std::to_string(i) + "\n";
    plant(root, content);
    for (const Reach& reach : reaches) {
      CAPTURE(reach.name);
      WalkLimits limits("while walking");
      const FilePlace place = FilePlace::at(root / reach.file);
      const kolma::core::ProjectFiles* through = reach.through_project ? &project : nullptr;
      const FileBytes read = kolma::atlas::read_file_bytes(place, through, &limits);
      CHECK(read.bytes == std::optional<std::string>(content));
      CHECK_FALSE(limits.stopped());
      CHECK(kolma::atlas::read_file_bytes(place, through).bytes == read.bytes);
    }
  }
}
