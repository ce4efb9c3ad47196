// Where the user's global git excludes file lives, found the way git finds
// it: `core.excludesFile` from `~/.gitconfig`, else from
// `$XDG_CONFIG_HOME/git/config`; without that setting, `git/ignore` under
// `$XDG_CONFIG_HOME` (or `~/.config` when the variable is unset or empty).
// HOME and XDG_CONFIG_HOME are the only environment variables read.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolma::atlas {

// The global excludes file to honour, if any location can be named at all
// (the file itself need not exist). The configuration files are the user's
// own: one that cannot be read names nothing, unless the process is out of
// descriptors (its error), which says nothing about the file.
std::expected<std::optional<std::filesystem::path>, int> global_git_excludes_file();

// The last `core.excludesFile` value of one git configuration text, quoting,
// escapes and comments resolved; `~/` is not expanded here.
std::optional<std::string> git_config_excludes_file(std::string_view config_text);

}  // namespace kolma::atlas
