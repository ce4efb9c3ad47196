// The line scan that finds the imports of a Python file, and the policy path.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "firewall/policy_loader.hpp"
#include "firewall/python_imports.hpp"

using namespace kolma::firewall;

TEST_CASE("firewall import scan") {
  using Imports = std::vector<ExtractedImport>;
  struct Case { std::string text; Imports expected; };
  // Each case pairs text with expected module names and 1-based lines. Names after `from` are
  // dropped, and an `import` list is split on commas with aliases cut and empty items skipped.
  // Lines inside triple-quoted strings are scanned, while single-line strings, comments, a tab
  // after `from` and `import(` yield nothing.
  const std::vector<Case> cases = {
      {"", {}},
      {"x = 1\n\n", {}},
      {"\n\nimport os, sys as system, json\n", {{"os", 3}, {"sys", 3}, {"json", 3}}},
      {"import a as", {{"a as", 1}}},
      {"import a as b, , c", {{"a", 1}, {"c", 1}}},
      {"from os.path import (join,\n    exists)\n", {{"os.path", 1}}},
      {"from x import *", {{"x", 1}}},
      {"from . import views\nfrom .models import User\n", {{".", 1}, {".models", 2}}},
      {"import os  # comment", {{"os  # comment", 1}}},
      {"def f():\n    import json\n", {{"json", 2}}},
      {"s = '''\nimport hidden\n'''\n\"import skipped\"\n'import skipped'\n# import skipped\n", {{"hidden", 2}}},
      {"importlib.import_module(name)\nfrom\tx import y\nfrom x import(y)\nfrom x\nimport\n", {}},
      {"import os\r\nimport sys\r\n", {{"os", 1}, {"sys", 2}}},
      {"\xEF\xBB\xBFimport os\nimport sys", {{"sys", 2}}},
      {"\u00a0import re\u3000\n", {{"re", 1}}},
      {"from  a.b   import c", {{"a.b", 1}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    CHECK(extract_imports(c.text) == c.expected);
  }
  CHECK(split_import_names(" a , b as c,d as  ") == std::vector<std::string>{"a", "b", "d as"});
}

TEST_CASE("firewall policy path") {
  struct Case { std::string root; std::string path; };
  // The policy file sits at `.kolma/firewall.yaml` under the root, joined with one slash whether
  // or not the root ends in one. An empty root gives a relative path.
  for (Case c : {Case{".", "./.kolma/firewall.yaml"}, Case{"/srv/app/", "/srv/app/.kolma/firewall.yaml"},
                 Case{"/srv/app", "/srv/app/.kolma/firewall.yaml"}, Case{"", ".kolma/firewall.yaml"}}) {
    CHECK(policy_path(c.root) == c.path);
  }
}
