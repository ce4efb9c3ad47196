// The display text of an operating-system error number.
#pragma once

#include <cerrno>
#include <string>

namespace kolma::core {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Out of descriptors, the process or the system: says nothing about the file
// that could not be opened, only about the moment, so it may not decide
// anything the next call would decide otherwise.
inline bool out_of_descriptors(int error_number) { return error_number == EMFILE || error_number == ENFILE; }

// os_error_text of such an error, with the limit that was reached: "Too many
// open files (os error 24): the process may hold at most 64 open files
// (RLIMIT_NOFILE)".
std::string out_of_descriptors_text(int error_number);

}  // namespace kolma::core
