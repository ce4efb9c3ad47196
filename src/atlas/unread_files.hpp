// The files a scan could not read (the system refused or failed the read),
// as the scan records them in the index and the staleness gate reads them
// back to try them again. The record may have come with the repository or an
// archive, so the gate takes from it only what a scan could have written:
// the bounds below hold for every record a scan writes, and a stored value
// past them is no scan's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"

namespace kolma::atlas {

namespace storage {
class Repository;
}

// A JSON array of root-relative paths, in walk order.
inline constexpr std::string_view kUnreadFilesKey = "unread_files";
// A scan that could not read more files records the first ones it met.
inline constexpr std::size_t kMaxUnreadFiles = 10'000;
// The system's own limit on a path it takes in one call (PATH_MAX).
inline constexpr std::size_t kMaxUnreadPathBytes = 4096;
// The record's text: escaped characters can make a path's JSON six times
// its bytes, so the count of paths alone would not bound it.
inline constexpr std::size_t kMaxUnreadFilesText = std::size_t{1} << 20;

// Whether a path may stand in the record: root-relative and written plainly
// (not absolute, no empty, `.` or `..` component), valid UTF-8 without NUL,
// and no longer than kMaxUnreadPathBytes.
bool is_recordable_unread_path(std::string_view path);

// The record of one scan, built as the scan meets the files in walk order.
class UnreadFiles {
 public:
  // Records `path` unless it may not stand in the record or the record is
  // full: by count, or once a path would take its text past the bound, so
  // that it keeps the first files in walk order. A file left out is not
  // tried again; a change of its size or time still makes the index stale.
  void add(std::string path);

  const std::vector<std::string>& paths() const { return paths_; }
  // The stored text: never longer than kMaxUnreadFilesText.
  std::string text() const;

 private:
  std::vector<std::string> paths_;
  std::size_t text_bytes_ = 2;  // the brackets of the empty array
  bool full_ = false;
};

Status record_unread_files(const storage::Repository& repo, const UnreadFiles& files);

// The recorded paths; none when no scan recorded any (an index of an earlier
// build). Nothing when the stored value is not one a scan writes: past the
// bounds above, not a JSON array of paths that may stand in the record, or
// not readable as text at all. What is read of it is bounded: a longer value
// is refused before it is loaded. Fails only for a database another
// connection holds past the busy timeout, which says nothing of the record.
Result<std::optional<std::vector<std::string>>> read_unread_files(const storage::Repository& repo);

}  // namespace kolma::atlas
