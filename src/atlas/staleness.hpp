// The staleness gate every index query passes before it reads the store: it
// rescans when the index is empty, never completed a scan, was built at
// another git HEAD, no longer matches the files it was built from (a newer
// file, or a scan set whose digest changed), can read a file the last scan
// could not (or keeps a record of those that no scan wrote), or is over an
// hour old.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "atlas/error.hpp"
#include "atlas/storage/sqlite.hpp"

namespace kolma::atlas {

class Atlas;

// Runs a full scan when the index is stale (its result is dropped), and
// returns a read transaction on the index the gate judged fresh: while the
// caller holds it, no other connection's commit lands, so the query reads
// what the gate judged (the transaction takes its lock at the gate's first
// read). Hold it over the query's reads of the index and no longer: a commit
// elsewhere waits for it. After a rescan the transaction is begun anew; a
// commit that lands before the query's first read then comes from a scan
// that read the project later still. A failed scan is the gate's error, except when the index's age alone asked for it
// (or a record of unread files that no scan wrote) and it could not write the
// index (see storage::is_unwritable): the index then answers as it stands,
// with a warning. A database another connection
// holds past the busy timeout fails the gate rather than reading as an
// absent or older index. With `atlas.auto_scan_on_first_search` off it
// returns at once.
[[nodiscard]] Result<sqlite::Transaction> ensure_indexed(Atlas& atlas);

// The gate's reading of a stored newest time: digits with one optional
// leading "+", nothing else; anything unreadable (or an overflow) is none.
std::optional<uint64_t> parse_stored_mtime(std::string_view text);

}  // namespace kolma::atlas
