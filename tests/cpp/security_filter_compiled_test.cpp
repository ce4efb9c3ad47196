#include <doctest/doctest.h>

#include "atlas/security_filter.hpp"

using kolma::atlas::is_file_allowed;
using kolma::atlas::SecurityFilter;
using kolma::core::SecurityConfig;
namespace fs = std::filesystem;

// Filters of different configurations and roots asked in turn must each give
// their own verdicts, in the compiled form and the one-shot form alike.
TEST_CASE("security filter: verdicts follow the configuration and root asked about") {
  SecurityConfig first;
  first.denied_file_patterns = {"*.tmp"};
  SecurityConfig second;
  second.denied_file_patterns = {"*.bak"};
  struct Step {
    const SecurityConfig* security;
    const char* root;
    const char* path;
    bool allowed;
  };
  const Step steps[] = {
      {&first, "/p", "a.tmp", false},   {&second, "/p", "a.tmp", true},         {&second, "/p", "a.bak", false},
      {&first, "/p", "a.bak", true},    {&first, "/p", "/p/secrets/x.py", false},
      {&first, "/p/secrets", "/p/secrets/x.py", true},  // the root's own components never count
      {&first, "/p", "/p/secrets/x.py", false},
  };
  for (const Step& s : steps) {
    CAPTURE(s.root);
    CAPTURE(s.path);
    CHECK(is_file_allowed(*s.security, s.root, s.path) == s.allowed);
    CHECK(SecurityFilter(*s.security, s.root).allows(s.path) == s.allowed);
  }
}
