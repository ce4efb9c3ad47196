// Shared fixtures of the parser tests: the interpreter lock, fixture files
// in a private temporary directory, and host nodes parsed from snippets.
#pragma once

#include <Python.h>
#include <doctest/doctest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/parser/ast_access.hpp"
#include "atlas/parser/parsed_file.hpp"
#include "atlas/parser/python_parser.hpp"
#include "gil.hpp"

namespace parser_test {

using kolma::atlas::parser::Ast;
using kolma::atlas::parser::PyRef;
using kolma_test::Gil;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kolma_parser_XXXXXX").string();
    REQUIRE(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline PyRef import_ast() {
  PyRef m(PyImport_ImportModule("ast"));
  REQUIRE(m);
  return m;
}

// The host module node of a snippet (mode "exec") or the expression node of
// an expression snippet (mode "eval").
inline PyRef host_parse(std::string_view source, const char* mode = "exec") {
  PyRef ast = import_ast();
  PyRef text(PyUnicode_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())));
  REQUIRE(text);
  PyRef tree(PyObject_CallMethod(ast.get(), "parse", "Oss", text.get(), "<test>", mode));
  if (!tree) PyErr_Print();
  REQUIRE(tree);
  if (std::string_view(mode) == "eval") return PyRef(PyObject_GetAttrString(tree.get(), "body"));
  return tree;
}

// First statement of a module snippet.
inline PyRef first_statement(std::string_view source) {
  PyRef module = host_parse(source);
  PyRef body(PyObject_GetAttrString(module.get(), "body"));
  REQUIRE(PyList_Check(body.get()));
  REQUIRE(PyList_GET_SIZE(body.get()) > 0);
  return PyRef::borrow(PyList_GET_ITEM(body.get(), 0));
}

// Parses a snippet as a file through the public parser.
inline kolma::atlas::ParsedFile parse_source(std::string_view source) {
  TempDir dir;
  auto path = dir.write("mod.py", source);
  auto parser = kolma::atlas::PythonParser::create();
  REQUIRE(parser.has_value());
  auto parsed = parser->parse_file(path);
  REQUIRE_MESSAGE(parsed.has_value(), (parsed ? std::string() : parsed.error().message()));
  return std::move(*parsed);
}

inline std::string error_text(const kolma::atlas::AtlasError& e) { return e.message(); }

// The definition of that name; fails the test when there is none.
inline const kolma::atlas::Definition& named(const std::vector<kolma::atlas::Definition>& defs, std::string_view name) {
  for (const auto& d : defs) {
    if (d.name == name) return d;
  }
  FAIL("no definition named " << name);
  return defs.front();
}

}  // namespace parser_test
