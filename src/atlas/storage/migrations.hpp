// Brings an index written by an older release up to the current schema.
#pragma once

#include <cstdint>
#include <string_view>

#include "atlas/error.hpp"
#include "atlas/storage/sqlite.hpp"

namespace kolma::atlas::storage {

// Applies every step from the stored version up to the current one. Each step
// commits together with its version record, so a failed step leaves the schema
// exactly at the previous version and the next open retries it cleanly.
Status run_migrations(const sqlite::Connection& conn);

// The stored version: the schema_version table and the metadata copy agree,
// or the smaller of the two wins; 0 when nothing readable is stored.
Result<uint32_t> get_schema_version(const sqlite::Connection& conn);

// Whether every table, index and seeded row of the base schema is already
// in place at the current version, so that opening has nothing to write.
Result<bool> schema_is_current(const sqlite::Connection& conn);

// Whether `table` (an internal table name, never outside input) has `column`.
Result<bool> column_exists(const sqlite::Connection& conn, std::string_view table, std::string_view column);

}  // namespace kolma::atlas::storage
