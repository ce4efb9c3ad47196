// SQLite's LIKE operator (no ESCAPE clause, default case rule) evaluated in
// memory, so that a search can test rows it holds without asking the
// database and still return exactly what the SQL query would.
#pragma once

namespace kolma::atlas::storage {

// `text LIKE pattern`. Both are read as SQLite's matcher reads them: as C
// strings ending at the first NUL byte, character by character with its own
// lenient UTF-8 decoding. "%" matches any run of characters, "_" exactly one,
// and letters compare without regard to case for ASCII only.
bool like_matches(const char* pattern, const char* text);

}  // namespace kolma::atlas::storage
