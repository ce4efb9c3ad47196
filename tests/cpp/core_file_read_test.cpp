// The two whole-file readers meet files a repository can plant in place of
// a source, ignore or configuration file. None of them may block the reader
// or feed it without end.
#include <doctest/doctest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "atlas/scanner/file_bytes.hpp"
#include "core/file_read.hpp"
#include "scanner_fixture.hpp"

using kolma::test::TempDir;
namespace fs = std::filesystem;

TEST_CASE("whole-file readers refuse what is not a regular file") {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe.py";
  REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);
  const fs::path zero_link = dir.path() / "zero.py";
  fs::create_symlink("/dev/zero", zero_link);
  const fs::path regular = kolma::test::write_file(dir.path(), "ok.py", "x = 1\n");

  struct Case {
    fs::path path;
    int error;  // 0: read whole
  };
  const Case cases[] = {
      {fifo, EINVAL},          // would wait for a writer
      {zero_link, EINVAL},     // would never end
      {dir.path(), EISDIR},
      {dir.path() / "missing.py", ENOENT},
      {regular, 0},
      {fs::path(regular.native() + std::string("\0.txt", 5)), EINVAL},  // the system would read ok.py
  };
  for (const Case& c : cases) {
    CAPTURE(c.path);
    const auto text = kolma::core::read_file(c.path);
    const auto bytes = kolma::atlas::read_file_bytes(c.path);
    if (c.error == 0) {
      REQUIRE(text.has_value());
      CHECK(*text == "x = 1\n");
      CHECK(bytes.bytes == std::optional<std::string>("x = 1\n"));
    } else {
      REQUIRE_FALSE(text.has_value());
      CHECK(text.error() == c.error);
      // Not a file to consult: no bytes, and no failure either.
      CHECK_FALSE(bytes.bytes.has_value());
      CHECK_FALSE(bytes.failed());
    }
  }
}

TEST_CASE("ignore and configuration files past the size limit are not read") {
  TempDir dir;
  // Sparse: no disk or memory cost to make, gigabytes of zeros to read.
  const fs::path huge = dir.path() / ".gitignore";
  const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
  REQUIRE(fd >= 0);
  REQUIRE(::ftruncate(fd, static_cast<off_t>(kolma::atlas::kMaxConsultedFileSize) + 1) == 0);
  ::close(fd);
  const auto bytes = kolma::atlas::read_file_bytes(huge);
  CHECK_FALSE(bytes.bytes.has_value());
  // A failure, not a file without rules: what it excludes is not to be let through.
  CHECK(bytes.error == EFBIG);
}

TEST_CASE("whole-file reads within a size limit, with or without following a last link") {
  TempDir dir;
  const fs::path file = kolma::test::write_file(dir.path(), "ten.txt", "0123456789");
  kolma::test::make_symlink(dir.path(), "link.txt", "ten.txt");
  using kolma::core::read_file;
  CHECK(read_file(file, {.max_bytes = 10}) == std::expected<std::string, int>("0123456789"));
  CHECK(read_file(file, {.max_bytes = 9}) == std::expected<std::string, int>(std::unexpected(EFBIG)));
  CHECK(read_file(dir.path() / "link.txt") == std::expected<std::string, int>("0123456789"));
  CHECK(read_file(dir.path() / "link.txt", {.follow_last_link = false}) ==
        std::expected<std::string, int>(std::unexpected(ELOOP)));
}
