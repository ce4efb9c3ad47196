#include "core/os_error.hpp"

#include <sys/resource.h>

#include <cstring>

namespace kolma::core {

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string out_of_descriptors_text(int error_number) {
  std::string text = os_error_text(error_number);
  struct rlimit limit {};
  if (error_number == ENFILE) {
    text += ": the system holds as many open files as it allows";
  } else if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    text += ": the process may hold at most " + std::to_string(limit.rlim_cur) + " open files (RLIMIT_NOFILE)";
  }
  return text;
}

}  // namespace kolma::core
