// The files a project keeps under `.kolma/` to configure this system:
// `config.toml`, `firewall.yaml` and `fastapi_scaling.yaml`. They arrive with
// a cloned repository, so they are untrusted input: only a regular file of
// modest size is read, and a policy file may be required to stay inside the
// project, since its error texts quote what it holds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kolma::core {

// A settings file is a few kilobytes; past this it is refused unread rather
// than costing seconds and gigabytes.
inline constexpr std::uint64_t kMaxSettingsFileBytes = 1 << 20;

// The whole file as UTF-8 text, or why it cannot be used, as display text:
// - the operating system's description, as in "No such file or directory
//   (os error 2)"; a directory, FIFO or device fails without being read;
// - "file is larger than 1048576 bytes";
// - "stream did not contain valid UTF-8";
// - with `project_root` given, "the path leads outside the project through a
//   symbolic link" when the path resolves, through links anywhere along it,
//   to a place outside that directory. The target is then never opened, so
//   nothing it holds can reach a message or a log line.
std::expected<std::string, std::string> read_settings_file(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& project_root = std::nullopt);

}  // namespace kolma::core
