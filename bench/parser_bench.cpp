// Times full extraction (PythonParser::parse_file) against the host's plain
// ast.parse on the same tree of Python files, in one process and one run,
// and prints both with their ratio. Driven by bench/bench_parser.py.
//
// Usage: kolma_parser_bench <root> [--limit N] [--rounds R]
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "atlas/parser/python_parser.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Collects the .py files under root, skipping every site-packages and __pycache__ subtree. Paths
// are sorted before the cut to `limit`, so a given limit picks the same files on every run. An
// error while walking ends the walk and keeps the files found so far.
std::vector<fs::path> python_files(const fs::path& root, std::size_t limit) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    // Third-party packages installed into the interpreter are not its library.
    if (it->is_directory() && (name == "site-packages" || name == "__pycache__")) {
      // Stops the iterator from descending into the directory it is on, so the whole subtree is
      // skipped.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".py") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  if (files.size() > limit) files.resize(limit);
  return files;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Binary mode keeps the bytes unchanged, with no newline translation, so `bytes` counts what is
  // on disk.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <root> [--limit N] [--rounds R]\n", argv[0]);
    return 2;
  }
  fs::path root = argv[1];
  std::size_t limit = SIZE_MAX;
  int rounds = 1;
  // Flags are read in flag-value pairs from argv[2]. A last flag without a value and any unknown
  // flag are ignored, and a repeated flag takes its later value. A --rounds value below 1, or one
  // atoi cannot read (0), becomes 1.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--limit") limit = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }

  // Every text is read into memory before any timing starts, so disk reads are never part of the
  // ast.parse times.
  Py_Initialize();
  auto files = python_files(root, limit);
  std::vector<std::string> texts;
  texts.reserve(files.size());
  std::size_t bytes = 0;
  for (const auto& f : files) {
    texts.push_back(read_all(f));
    bytes += texts.back().size();
  }

  PyObject* ast = PyImport_ImportModule("ast");
  PyObject* parse = ast ? PyObject_GetAttrString(ast, "parse") : nullptr;
  if (parse == nullptr) {
    PyErr_Print();
    return 1;
  }

  // Both sides see the same files: those the host parses at all.
  std::vector<char> usable(files.size(), 0);
  // Each side reports its lowest per-round total. Starting at 1e300 makes the first round always
  // replace it.
  double best_baseline = 1e300, best_full = 1e300;
  std::size_t definitions = 0, calls = 0, imports = 0, parse_failures = 0, extract_failures = 0;
  for (int round = 0; round < rounds; ++round) {
    Clock::duration baseline{};
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Decoding happens outside the timed span. A text that is not strict UTF-8 never becomes
      // usable, so it is counted later as a host parse failure.
      PyObject* text = PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), "strict");
      if (text == nullptr) {
        PyErr_Clear();
        continue;
      }
      auto start = Clock::now();
      // Only the ast.parse call and the freeing of its tree are timed.
      PyObject* tree = PyObject_CallOneArg(parse, text);
      Py_XDECREF(tree);
      baseline += Clock::now() - start;
      Py_DECREF(text);
      if (tree == nullptr) {
        PyErr_Clear();
      } else if (round == 0) {
        usable[i] = 1;
      }
    }

    // One parser for the run, as a scan uses it; each file is asked once.
    auto parser = kolma::atlas::PythonParser::create();
    // The parser is created once per round, outside the timed span.
    if (!parser) {
      std::fprintf(stderr, "%s\n", parser.error().message().c_str());
      return 1;
    }
    Clock::duration full{};
    // Counts are reset every round, so the printed counts are those of the last round, not sums
    // over all rounds.
    definitions = calls = imports = parse_failures = extract_failures = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // A file the host could not decode or parse is not given to extraction, so both totals cover
      // the same files.
      if (!usable[i]) {
        ++parse_failures;
        continue;
      }
      auto start = Clock::now();
      // Extraction gets the file's path, not the text read above.
      auto parsed = parser->parse_file(files[i]);
      full += Clock::now() - start;
      if (!parsed) {
        ++extract_failures;
        std::fprintf(stderr, "extraction failed: %s\n", parsed.error().message().c_str());
        continue;
      }
      definitions += parsed->definitions.size();
      calls += parsed->calls.size();
      imports += parsed->imports.size();
    }
    best_baseline = std::min(best_baseline, seconds(baseline));
    best_full = std::min(best_full, seconds(full));
  }

  std::printf("files %zu\nbytes %zu\nhost_parse_failures %zu\nextraction_failures %zu\n", files.size(), bytes,
              parse_failures, extract_failures);
  std::printf("definitions %zu\ncalls %zu\nimports %zu\n", definitions, calls, imports);
  // Ratio is extraction time over ast.parse time. For example, 2.0 s against 0.5 s prints 4.000.
  std::printf("ast_parse_seconds %.3f\nextraction_seconds %.3f\nratio %.3f\n", best_baseline, best_full,
              best_full / best_baseline);
  Py_DECREF(parse);
  Py_DECREF(ast);
  return 0;
}
