// The display text of an operating-system error number.
#pragma once

#include <string>

namespace kolma::core {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace kolma::core
