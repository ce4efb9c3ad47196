#include "atlas/span_queries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "atlas/atlas.hpp"
#include "atlas/line_ends.hpp"
#include "atlas/scanner/glob.hpp"
#include "atlas/scanner/walker.hpp"
#include "atlas/security_filter.hpp"
#include "atlas/span_text.hpp"
#include "core/logging.hpp"
#include "core/project_files.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {

namespace fs = std::filesystem;
using log::Level;

namespace {

constexpr std::string_view kTarget = "kolma_atlas";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

Result<Glob> compile_glob(const Atlas& atlas, std::string_view pattern) {
  auto glob = Glob::compile(pattern);
  if (!glob) {
    return fail(AtlasError::WalkDirectory{
        atlas.root(), "Invalid glob pattern '" + std::string(pattern) + "': " + glob.error().to_string()});
  }
  return std::move(*glob);
}

void log_failure(const AtlasError& error) {
  KLOG(Level::Error, kTarget, "", log::display("error", error.message()));
}

// Lines of a file read through a buffer, ended the way the host ends them
// (see line_ends.hpp); a last line without an end still counts. Every byte
// is looked at once, however long its line, and a line is held only while
// the caller wants it.
class LineReader {
 public:
  enum class Next { Line, TooLong, End, Error };

  explicit LineReader(int fd) : fd_(fd) {}

  // Passes over the next line without holding any of it.
  Next skip(int& error) {
    std::string_view ignored;
    return next(ignored, 0, /*skipping=*/true, error);
  }

  // The next line, valid until the next call. A line longer than `most`
  // bytes is read no further: TooLong, after which the reader is spent.
  Next take(std::string_view& line, std::size_t most, int& error) {
    return next(line, most, /*skipping=*/false, error);
  }

 private:
  Next next(std::string_view& line, std::size_t most, bool skipping, int& error) {
    for (;;) {
      const char* begin = buf_.data() + pos_;
      const char* end = buf_.data() + buf_.size();
      const char* p = find_line_end(begin + scanned_, end);
      scanned_ = static_cast<std::size_t>(p - begin);
      if (!skipping && scanned_ > most) return Next::TooLong;
      // A "\r" as the last byte read may be the first half of a "\r\n".
      const bool ended = p < end && (*p == '\n' || p + 1 < end || eof_);
      if (ended || (eof_ && (scanned_ > 0 || dropped_))) {
        line = skipping ? std::string_view() : std::string_view(begin, scanned_);
        std::size_t ending = 0;
        if (ended) ending = (*p == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1;
        pos_ += scanned_ + ending;
        scanned_ = 0;
        dropped_ = false;
        return Next::Line;
      }
      if (eof_) return Next::End;
      if (skipping) {
        // The scanned bytes hold no line end; only a last "\r" must stay.
        pos_ += scanned_;
        scanned_ = 0;
        dropped_ = true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      const std::size_t old = buf_.size();
      buf_.resize(old + kChunk);
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data() + old, kChunk);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error = errno;
        buf_.resize(old);
        return Next::Error;
      }
      buf_.resize(old + static_cast<std::size_t>(n));
      if (n == 0) eof_ = true;
    }
  }

  static constexpr std::size_t kChunk = 64 * 1024;
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;      // where the line being read starts
  std::size_t scanned_ = 0;  // its bytes known to hold no line end
  bool dropped_ = false;     // some of its bytes were skipped and let go
  bool eof_ = false;
};

// The whole content of an open regular file in one buffer reused across
// files, so a grep allocates only when a file is larger than any before it.
class FileBuffer {
 public:
  // False with errno set when the file cannot be read.
  bool read_all(int fd, std::size_t size_hint) {
    std::size_t want = size_hint + 1;  // +1 so reaching end of file needs no second grow
    if (want > cap_) grow(want);
    size_ = 0;
    for (;;) {
      if (size_ == cap_) grow(cap_ * 2);
      const ssize_t n = ::read(fd, data_.get() + size_, cap_ - size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return true;
      size_ += static_cast<std::size_t>(n);
    }
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(std::size_t want) {
    std::size_t cap = std::max<std::size_t>(want, 64 * 1024);
    auto bigger = std::unique_ptr<char[]>(new char[cap]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

// Source lines are nearly always ASCII, which needs no decoding to validate.
bool is_valid_utf8_line(std::string_view line) {
  const char* p = line.data();
  std::size_t n = line.size();
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return core::is_valid_utf8(line);
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return core::is_valid_utf8(line);
  }
  return true;
}

// The next place at or after `from` holding `byte`, remembered so that a
// text with few of them is searched once, not once per hit.
class NextByte {
 public:
  NextByte(std::string_view text, char byte) : text_(text), byte_(byte) {}
  std::size_t at_or_after(std::size_t from) {
    if (!known_ || (found_ < from && found_ != text_.size())) {
      const void* p = std::memchr(text_.data() + from, byte_, text_.size() - from);
      found_ = p ? static_cast<std::size_t>(static_cast<const char*>(p) - text_.data()) : text_.size();
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  char byte_;
  std::size_t found_ = 0;
  bool known_ = false;
};

// Appends one hit per line of `text` that holds `query`, until `limit`.
// Only the lines that match are checked for UTF-8, so a file is scanned
// with memmem alone until something is found.
void grep_text(std::string_view text, std::string_view query, const fs::path& relative, const fs::path& absolute,
               std::size_t limit, std::vector<SpanHit>& hits) {
  const char* base = text.data();
  const std::size_t n = text.size();
  NextByte next_lf(text, '\n'), next_cr(text, '\r');
  std::size_t pos = 0;      // always the start of a line
  std::size_t counted = 0;  // line ends before this offset are in line_no
  std::size_t line_no = 1;
  while (hits.size() < limit && pos < n) {
    const void* found = ::memmem(base + pos, n - pos, query.data(), query.size());
    if (found == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    line_no += count_line_ends(text.substr(counted, at - counted));
    counted = at;
    std::size_t line_start = at;
    while (line_start > pos && !is_line_end_byte(base[line_start - 1])) --line_start;
    const std::size_t line_end = std::min(next_lf.at_or_after(at), next_cr.at_or_after(at));
    const std::string_view line(base + line_start, line_end - line_start);
    if (!is_valid_utf8_line(line)) {
      KLOG(Level::Debug, kTarget, "Skipping line that is not valid UTF-8", log::display("path", path_to_display(absolute)),
           log::u64("line", line_no));
    } else {
      SpanHit hit;
      hit.file_path = relative;
      hit.line_start = clamp_line(line_no);
      hit.line_end = hit.line_start;
      hit.score = 0.0f;
      hit.evidence_type = EvidenceType::Grep;
      hits.push_back(std::move(hit));
    }
    pos = line_end + (line_end + 1 < n && base[line_end] == '\r' && base[line_end + 1] == '\n' ? 2 : 1);
  }
}

AtlasError access_denied(const fs::path& path) {
  return AtlasError::Unavailable{"Access to '" + path_to_display(path) + "' is denied by security configuration",
                                 false};
}

// How the file of a span is reached: as `read_span` is asked for any path,
// or as the project walk that listed it (an indexed artifact's, a grep
// hit's) reached it, never through a directory that is a link.
enum class SpanFile { Named, Listed };

Result<std::string> read_span_body(const Atlas& atlas, std::string_view file_path, std::size_t line_start,
                                   std::size_t line_end, std::size_t max_bytes, SpanFile reach) {
  const fs::path full = atlas.root() / fs::path(file_path);
  if (line_start == 0 || line_start > line_end) {
    return fail(AtlasError::parse_file(
        full, "Invalid span range: " + std::to_string(line_start) + "-" + std::to_string(line_end)));
  }
  if (!atlas.is_file_allowed(full)) return fail(access_denied(full));
  // The file system would stop at the NUL and open a file the security
  // filter never judged ("key.pem\0.py" opens key.pem).
  if (file_path.find('\0') != std::string_view::npos) {
    return fail(AtlasError::io(IoError::custom("file name contained an unexpected NUL byte")));
  }
  // The filter judged the path as written; a `..` or a link can still lead
  // out of the project or to a file it hides, which read_span never reads.
  const core::ProjectFiles files = atlas.project_files();
  auto opened = reach == SpanFile::Listed ? files.open_listed(full) : files.open(full, core::NameJudged::Yes);
  if (!opened) {
    const core::FileRefusal& refusal = opened.error();
    if (refusal.kind != core::FileRefusal::Kind::System) return fail(access_denied(full));
    // Only regular files hold lines: a device such as /dev/zero (a project
    // unpacked as root may carry device nodes) never ends its first line,
    // and a directory has none. Neither is opened.
    if (refusal.error == EISDIR || refusal.error == EINVAL) {
      return fail(
          AtlasError::parse_file(full, "Failed to read line 1: " + IoError::from_errno(refusal.error).to_string()));
    }
    return fail(AtlasError::io(IoError::from_errno(refusal.error)));
  }

  LineReader reader(opened->fd.get());
  std::string out;
  std::size_t budget_left = max_bytes;
  for (std::size_t n = 1; n <= line_end; ++n) {
    std::string_view line;
    int error = 0;
    // A line and its "\n" must fit in what is left of the budget.
    const LineReader::Next next = n < line_start ? reader.skip(error)
                                  : budget_left == 0 ? LineReader::Next::TooLong
                                                     : reader.take(line, budget_left - 1, error);
    if (next == LineReader::Next::End || next == LineReader::Next::TooLong) break;
    if (next == LineReader::Next::Error) {
      // A hard read error repeats on every later read; it ends the call
      // wherever it happens.
      return fail(AtlasError::parse_file(
          full, "Failed to read line " + std::to_string(n) + ": " + IoError::from_errno(error).to_string()));
    }
    if (n < line_start) continue;
    if (!is_valid_utf8_line(line)) {
      return fail(AtlasError::parse_file(full, "Failed to read line " + std::to_string(n) + ": " +
                                                   std::string(kInvalidUtf8)));
    }
    out.append(line);
    out.push_back('\n');
    budget_left -= line.size() + 1;
  }
  if (out.empty()) {
    return fail(AtlasError::parse_file(full, "Requested span " + std::to_string(line_start) + "-" +
                                                 std::to_string(line_end) +
                                                 " produced no content (file may be shorter)"));
  }
  return out;
}

}  // namespace

Result<std::vector<fs::path>> glob_python_files(const Atlas& atlas, std::string_view pattern, std::size_t limit) {
  KLOG_SPAN(span, Level::Info, kTarget, "glob_python_files", log::str("pattern", pattern), log::u64("limit", limit));
  std::vector<fs::path> out;
  if (auto root = atlas.require_root(); !root) {
    log_failure(root.error());
    return fail(std::move(root.error()));
  }
  if (limit == 0) return out;
  auto glob = compile_glob(atlas, pattern);
  if (!glob) {
    log_failure(glob.error());
    return fail(std::move(glob.error()));
  }
  const fs::path& root = atlas.root();
  auto walked = atlas.project_walk().visit_python_files([&](const WalkedFile& file) {
    if (!atlas.is_file_allowed(file.path)) return WalkStep::Continue;
    fs::path relative = relative_to_root(file.path, root);
    if (glob->matches(std::string_view(relative.native()))) out.push_back(std::move(relative));
    return out.size() >= limit ? WalkStep::Stop : WalkStep::Continue;
  });
  if (!walked) {
    log_failure(walked.error());
    return fail(std::move(walked.error()));
  }
  return out;
}

Result<std::vector<SpanHit>> grep_spans(const Atlas& atlas, std::string_view query, std::size_t limit,
                                        const std::optional<std::string>& path_glob) {
  KLOG_SPAN(span, Level::Info, kTarget, "grep_spans", log::debug_opt("path_glob", path_glob),
            log::str("query", query), log::u64("limit", limit));
  std::vector<SpanHit> hits;
  if (auto root = atlas.require_root(); !root) {
    log_failure(root.error());
    return fail(std::move(root.error()));
  }
  if (limit == 0 || is_blank(query)) return hits;
  std::optional<Glob> glob;
  if (path_glob) {
    auto compiled = compile_glob(atlas, *path_glob);
    if (!compiled) {
      log_failure(compiled.error());
      return fail(std::move(compiled.error()));
    }
    glob.emplace(std::move(*compiled));
  }
  // A line never holds a line end.
  if (query.find_first_of("\r\n") != std::string_view::npos) return hits;

  const fs::path& root = atlas.root();
  const core::ProjectFiles files = atlas.project_files();
  FileBuffer buffer;
  auto walked = atlas.project_walk().visit_python_files([&](const WalkedFile& file) {
    if (!atlas.is_file_allowed(file.path)) return WalkStep::Continue;
    fs::path relative = relative_to_root(file.path, root);
    if (glob && !glob->matches(std::string_view(relative.native()))) return WalkStep::Continue;

    // One unreadable file (a dangling link, a file gone or swapped for a
    // link since the walk, a permission error) costs only its own hits.
    auto skipped = [&](const std::string& why) {
      KLOG(Level::Debug, kTarget, "Skipping unreadable file", log::display("path", path_to_display(file.path)),
           log::display("error", why));
      return WalkStep::Continue;
    };
    // Opened in the directory the walk listed it in, not again by its path.
    auto opened = file.dir_fd >= 0 ? files.open_in(file.dir_fd, file.path, core::NameJudged::Yes)
                                   : files.open_listed(file.path);
    if (!opened) return skipped(opened.error().text());
    if (!buffer.read_all(opened->fd.get(), static_cast<std::size_t>(opened->location.status.st_size))) {
      KLOG(Level::Debug, kTarget, "Skipping unreadable file", log::display("path", path_to_display(file.path)),
           log::display("error", IoError::from_errno(errno).to_string()));
      return WalkStep::Continue;
    }
    grep_text(buffer.view(), query, relative, file.path, limit, hits);
    return hits.size() >= limit ? WalkStep::Stop : WalkStep::Continue;
  });
  if (!walked) {
    log_failure(walked.error());
    return fail(std::move(walked.error()));
  }
  return hits;
}

Result<std::string> read_span(const Atlas& atlas, std::string_view file_path, std::size_t line_start,
                              std::size_t line_end, std::size_t max_bytes) {
  KLOG_SPAN(span, Level::Info, kTarget, "read_span", log::u64("line_start", line_start),
            log::u64("line_end", line_end), log::str("file_path", file_path));
  auto text = read_span_body(atlas, file_path, line_start, line_end, max_bytes, SpanFile::Named);
  if (!text) log_failure(text.error());
  return text;
}

namespace detail {
Result<std::string> read_listed_span_quiet(const Atlas& atlas, std::string_view file_path,
                                           std::size_t line_start, std::size_t line_end, std::size_t max_bytes) {
  KLOG_SPAN(span, Level::Info, kTarget, "read_span", log::u64("line_start", line_start),
            log::u64("line_end", line_end), log::str("file_path", file_path));
  return read_span_body(atlas, file_path, line_start, line_end, max_bytes, SpanFile::Listed);
}
}  // namespace detail

}  // namespace kolma::atlas
