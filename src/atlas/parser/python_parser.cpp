/*
 * Reads one Python file, hashes it, and either answers from a per-parser path-to-hash cache or
 * parses it with the host interpreter's `ast` module under the interpreter lock, then runs the
 * definition, import and call walkers over the tree. read_text applies the optional project-file
 * gate and a UTF-8 check before any host work; the hash covers the full text, byte-order mark
 * included, while the host parses the text without it. Failures from every step pass through one
 * lambda that turns a pending host interrupt into Interrupted and stamps the path on path-less
 * ParseFile errors. The cache is written only after all walkers succeed, so a failed file is
 * parsed again next time.
 */
#include "atlas/parser/python_parser.hpp"

#include <openssl/evp.h>

#include "atlas/line_ends.hpp"
#include "atlas/parser/ast_access.hpp"
#include "atlas/parser/calls.hpp"
#include "atlas/parser/fastapi_module.hpp"
#include "core/file_read.hpp"
#include "core/hex.hpp"
#include "core/host_interrupt.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {

using parser::Ast;
using parser::PyRef;

namespace {

constexpr std::string_view kLogTarget = "kolma_atlas::parser::python_ast";

// Holds the interpreter lock for the host work: taken only when the calling
// thread does not hold it already, and then given back.
class Attach {
 public:
  // A nested Attach on a thread that already holds the lock takes nothing and releases nothing, so
  // only the outermost one gives the lock back.
  Attach() noexcept : taken_(PyGILState_Check() == 0) {
    if (taken_) state_ = PyGILState_Ensure();
  }
  ~Attach() {
    if (taken_) PyGILState_Release(state_);
  }
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;

 private:
  bool taken_;
  PyGILState_STATE state_{};
};

Result<std::string> read_text(const std::filesystem::path& path, const std::optional<core::ProjectFiles>& files) {
  auto failure = [&](IoError e) {
    return AtlasError::ParseFile{path, "Failed to read file: " + e.to_string(), e.os_errno};
  };
  std::string text;
  if (files) {
    auto bytes = files->read_listed(path, {});
    if (!bytes) {
      const core::FileRefusal& refusal = bytes.error();
      // A system refusal keeps its OS error number; any other refusal carries only its text.
      return fail(failure(refusal.kind == core::FileRefusal::Kind::System ? IoError::from_errno(refusal.error)
                                                                          : IoError::custom(refusal.text())));
    }
    text = std::move(*bytes);
  } else {
    auto bytes = core::read_file(path);
    if (!bytes) return fail(failure(IoError::from_errno(bytes.error())));
    text = std::move(*bytes);
  }
  // The check runs on the raw bytes, so a file failing it is reported as a read failure, not as a
  // syntax error.
  if (!core::is_valid_utf8(text)) return fail(failure(IoError::custom("stream did not contain valid UTF-8")));
  return text;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 fills 32 bytes of the digest, giving 64 hex characters.
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return core::to_hex(digest, size);
}

Status collect_imports(Ast& ast, PyObject* module, std::vector<ParsedImport>& imports) {
  const parser::Names& n = ast.n;
  auto body = parser::required_attr(module, n.body);
  if (!body) {
    // A ParseFile error contributes its bare message; any other error its full message text.
    const auto* pf = body.error().get_if<AtlasError::ParseFile>();
    return fail(parser::access_error("Failed to get AST body: " + (pf ? pf->message : body.error().message())));
  }
  // Only top-level statements are read, so an import inside a function, class or `if` block is not
  // recorded.
  for (PyObject* statement : parser::list_items(body->get())) {
    switch (ast.kind(statement)) {
      case parser::NodeKind::Import: {
        // `import a, b as c` yields two records sharing the statement's line, level 0, the second
        // with alias "c".
        const uint32_t line = parser::u32_attr_or(statement, n.lineno, 0);
        PyRef aliases = parser::attr(statement, n.names);
        for (PyObject* alias : parser::list_items(aliases.get())) {
          std::string name = parser::opt_string_attr(alias, n.name).value_or(std::string());
          if (name.empty()) continue;
          imports.push_back(ParsedImport{std::move(name), {}, parser::opt_string_attr(alias, n.asname), line, 0,
                                         false, false});
        }
        break;
      }
      case parser::NodeKind::ImportFrom: {
        ParsedImport record;
        record.line = parser::u32_attr_or(statement, n.lineno, 0);
        // `from . import x` has no module name, giving an empty module with level 1 and
        // is_relative set.
        record.module = parser::opt_string_attr(statement, n.module).value_or(std::string());
        record.level = parser::u32_attr_or(statement, n.level, 0);
        PyRef aliases = parser::attr(statement, n.names);
        for (PyObject* alias : parser::list_items(aliases.get())) {
          auto name = parser::opt_string_attr(alias, n.name);
          if (!name) continue;
          // `from m import *` sets is_wildcard and adds no name, leaving names empty.
          if (*name == "*") {
            record.is_wildcard = true;
          } else if (!name->empty()) {
            record.names.push_back(std::move(*name));
          }
        }
        record.is_relative = record.level != 0;
        // One record per from-import statement, however many names it lists.
        imports.push_back(std::move(record));
        break;
      }
      default:
        break;
    }
  }
  return {};
}

Status collect_module_calls(Ast& ast, PyObject* module, std::vector<ParsedCall>& calls) {
  auto body = parser::required_attr(module, ast.n.body);
  if (!body) {
    const auto* pf = body.error().get_if<AtlasError::ParseFile>();
    return fail(parser::access_error("Failed to get AST body: " + (pf ? pf->message : body.error().message())));
  }
  const std::string prefix;
  for (PyObject* statement : parser::list_items(body->get())) {
    // Every top-level statement gets the same empty prefix; the first failing statement stops the
    // walk and its status is returned as is.
    if (auto st = parser::collect_calls(ast, statement, prefix, calls); !st) return st;
  }
  return {};
}

}  // namespace

void PythonParser::AstRelease::operator()(parser::Ast* ast) const noexcept {
  // The node classes are host objects: give them back under the lock, and
  // not at all once the interpreter is gone.
  if (!Py_IsInitialized()) return;
  Attach attach;
  delete ast;
}

uint32_t syntax_error_line(std::string_view text) {
  auto at = text.find("line ");
  if (at == std::string_view::npos) return 0;
  std::size_t i = at + 5, start = i;
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after every digit, so the value never exceeds UINT32_MAX * 10 + 9 and stays within
    // 64 bits.
    if (value > UINT32_MAX) return 0;
    ++i;
  }
  // Digits running to the very end are not taken as a line number.
  if (i == start || i == text.size()) return 0;
  return static_cast<uint32_t>(value);
}

Result<PythonParser> PythonParser::create(std::optional<core::ProjectFiles> files) {
  Attach attach;
  // The module is only checked and then dropped; the node classes are looked up at the first
  // parse.
  PyRef module(PyImport_Import(parser::names().ast));
  if (!module) {
    return fail(AtlasError::parse_file({}, "Failed to import Python ast module: " + parser::take_error_text()));
  }
  PythonParser parser;
  parser.files_ = std::move(files);
  return parser;
}

Result<ParsedFile> PythonParser::parse_file(const std::filesystem::path& path) {
  auto text = read_text(path, files_);
  if (!text) return fail(std::move(text.error()));
  ParsedFile out;
  out.content_hash = sha256_hex(*text);
  // Clamped so a file of more than UINT32_MAX lines does not wrap.
  out.line_count = static_cast<uint32_t>(std::min<std::size_t>(atlas::count_lines(*text), UINT32_MAX));

  // A hit needs the same path key and the same content hash; it returns the hash and line count
  // with every list empty.
  if (auto it = parse_cache_.find(path); it != parse_cache_.end() && it->second == out.content_hash) {
    KLOG(log::Level::Trace, kLogTarget, "Using cached parse result", log::display("path", path_to_display(path)));
    out.from_cache = true;
    return out;
  }

  // A host interrupt ends the scan instead of failing this file; any other
  // failure names the file, whatever the step that reported it knew.
  auto failed = [&path](AtlasError error) {
    if (core::host_interrupt::pending()) return fail(AtlasError::Interrupted{"while parsing " + path_to_display(path)});
    // A path already carried by the error is kept; only an empty one is filled.
    if (auto* pf = std::get_if<AtlasError::ParseFile>(&error.value); pf && pf->path.empty()) pf->path = path;
    return fail(std::move(error));
  };
  {
    Attach attach;
    PyRef module(PyImport_Import(parser::names().ast));
    if (!module) return failed(AtlasError::parse_file(path, "Failed to import ast: " + parser::take_error_text()));
    // Resetting runs AstRelease, whose own Attach finds the lock held here and takes nothing.
    if (!ast_ || ast_->module() != module.get()) ast_.reset(new Ast(module.get()));
    Ast& ast = *ast_;
    // The Ast is reused across files, so the depth is set back to zero before each walk.
    ast.depth = 0;

    // Python runs a file that opens with a UTF-8 byte-order mark; the
    // parser, given text, reads the mark as a stray character.
    const std::string_view code = core::without_utf8_bom(*text);
    PyRef source(PyUnicode_DecodeUTF8(code.data(), static_cast<Py_ssize_t>(code.size()), "strict"));
    PyRef tree;
    if (source) {
      // The free first slot allows PY_VECTORCALL_ARGUMENTS_OFFSET; the two arguments are the
      // module as receiver and the source, which amounts to ast.parse(source).
      PyObject* argv[3] = {nullptr, module.get(), source.get()};
      tree = PyRef(PyObject_VectorcallMethod(ast.n.parse, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (!tree) {
      std::string message = parser::take_error_text();
      const uint32_t line = syntax_error_line(message);
      return failed(AtlasError::Syntax{path, line, std::move(message)});
    }

    // Node positions count from the text the host parsed, the mark removed.
    const parser::SourceLines lines(code);
    auto definitions = parser::extract_module_definitions(ast, tree.get(), lines);
    if (!definitions) return failed(std::move(definitions.error()));
    out.definitions = std::move(*definitions);
    if (auto st = collect_imports(ast, tree.get(), out.imports); !st) return failed(std::move(st.error()));
    if (auto st = collect_module_calls(ast, tree.get(), out.calls); !st) return failed(std::move(st.error()));
    // A walker may have cleared the host's error on its way (an attribute
    // read that failed reads as absent); an interrupt it met is kept.
    if (core::host_interrupt::pending()) return failed(AtlasError::parse_file(path, "interrupted"));
  }

  // Recorded only after every walker succeeded, so a file that failed is parsed again on the next
  // call.
  parse_cache_.insert_or_assign(path, out.content_hash);
  KLOG(log::Level::Debug, kLogTarget, "Parsed file", log::display("path", path_to_display(path)),
       log::u64("definitions", out.definitions.size()), log::u64("imports", out.imports.size()),
       log::u64("calls", out.calls.size()));
  return out;
}

}  // namespace kolma::atlas
