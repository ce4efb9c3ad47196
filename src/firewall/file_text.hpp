// Reading a whole file as UTF-8 text, with the failure as display text.
#pragma once

#include <expected>
#include <string>

namespace kolma::firewall {

// The error is the operating system's description ("No such file or
// directory (os error 2)") or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_utf8_file(const std::string& path);

}  // namespace kolma::firewall
