// The files a project keeps under `.kolma/` to configure this system:
// `config.toml`, `firewall.yaml` and `fastapi_scaling.yaml`. They arrive with
// a cloned repository, so they are untrusted input: only a regular file of
// modest size is read, only inside the project, and only where the security
// filter lets the engine read at all, since the policy files' error texts
// quote what they hold.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/project_files.hpp"

namespace kolma::core {

// A settings file is a few kilobytes; past this it is refused unread rather
// than costing seconds and gigabytes.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 1 << 20;

// The whole file as UTF-8 text, or why it cannot be used, as display text:
// - the operating system's description, as in "No such file or directory
//   (os error 2)"; a directory, FIFO or device fails without being read;
// - "the path leads outside the project through a symbolic link" when what
//   was opened, through links anywhere along the path, lies outside
//   `project_root`;
// - "the path leads to a file denied by the security configuration" when
//   `permits` refuses what was opened;
// - "file is larger than 1048576 bytes";
// - "stream did not contain valid UTF-8".
// The file is opened once and what was opened is judged, so swapping a
// directory of the path for a link meanwhile changes nothing; a refused
// file is never read, so nothing it holds can reach a message or a log line.
std::expected<std::string, std::string> read_settings_file(const std::filesystem::path& path,
                                                           const std::filesystem::path& project_root,
                                                           const ReadPermit& permits);

}  // namespace kolma::core
