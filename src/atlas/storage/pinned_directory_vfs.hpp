// The SQLite file layer of every index connection.
//
// SQLite names the files it keeps beside a database (its journal; `-wal` and
// `-shm` in WAL mode) by path, and opens, looks up and deletes each by that
// path whenever it needs it. Two things go wrong with names:
//  - An open takes whatever lies at the name at that moment. No check made
//    before it can close the window in which another process renames a FIFO
//    there, and SQLite's open of a FIFO blocks for good, Ctrl-C included.
//  - Once the index is deleted under a connection (`rm -rf .kolma`,
//    `git clean -fdx`) and another process writes a new one at the same
//    path, the names belong to that index. A commit here would delete its
//    journal (a crash of its writer then leaves it malformed), and a write
//    here would open and overwrite that journal.
//
// So each connection holds open the directory it opened its database in, and
// every file it opens, looks up or deletes beside the database is reached
// through that directory, never through the path again. Every such open is
// non-blocking, follows no link, and keeps the descriptor only when it is a
// regular file. And a connection whose database is no longer the file at its
// name there (deleted or replaced) neither opens nor deletes a file beside
// it: it goes on with its own, unlinked, file and loses only its own work.
//
// The layer is built on SQLite's own unix layer, whose system calls it
// redirects while, and only while, one of its own methods runs on the
// calling thread: every other user of SQLite in the process (the host's
// `sqlite3` module shares the library) sees the unix layer unchanged.
#pragma once

namespace kolma::atlas::sqlite {

// The layer's name, registered on first use; nullptr when it cannot be set
// up (SQLite without its unix layer, or one that lets no system call be
// redirected).
const char* pinned_directory_vfs();

// Tests only: called with the name of each file the layer is asked to delete
// beside a database, before it decides whether that file is the connection's
// own (SQLite has closed it by then). Null for none.
void set_before_delete_hook(void (*hook)(const char* name));

}  // namespace kolma::atlas::sqlite
