#include "core/os_error.hpp"

#include <cstring>

namespace kolma::core {

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace kolma::core
