// Small fixture projects for the engine tests: a temporary directory that
// is removed again, with helpers to write files into it.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "gil.hpp"

namespace engine_test {

class TempProject {
 public:
  TempProject() {
    // The name stays clear of every built-in ignored name, which the walk
    // would otherwise apply to the whole tree below it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "engine-fixture-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = std::filesystem::canonical(tmpl);
  }
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;
  ~TempProject() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path write(std::string_view rel, std::string_view text) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return p;
  }

  void remove(std::string_view rel) const { std::filesystem::remove(root_ / rel); }

 private:
  std::filesystem::path root_;
};

using kolma_test::Gil;

}  // namespace engine_test
