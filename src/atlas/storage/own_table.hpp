// Whether a table of the index is laid out as the index lays out its own.
// A scan writes ordinary tables whose columns hold what was stored. A
// generated column computes its value on every read from an expression the
// file's author chose, so a row of a few bytes can read as gigabytes; a
// virtual table's rows come from code of its module. Neither was written by
// a scan, and neither is read as if it had been.
#pragma once

#include <string_view>

#include "atlas/storage/sqlite.hpp"

namespace kolma::atlas::storage {

// Fails, naming the table and what is wrong with it, when `table` of the main
// schema is not an ordinary table or has a generated or hidden column. A
// missing table passes: reading it then fails as it always has.
sqlite::Done check_own_table(const sqlite::Connection& conn, std::string_view table);

}  // namespace kolma::atlas::storage
