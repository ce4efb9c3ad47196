// The lock a connection holds on the rollback journal it writes.
//
// SQLite takes a journal at its name for a hot journal (the trace of a
// writer that died mid-commit, to be played back) when no connection holds
// the reserved lock of the database beside it. That lock is on the database
// file, not on the name: once another file is renamed over the database (a
// restored backup, rsync, a checkout) while a writer is under way, the
// writer's journal lies beside a database nobody holds, and the next reader
// would play it back into that file, which it never belonged to.
//
// So a writer also locks its journal, for as long as it is there, and a
// journal another connection holds locked is never hot: its writer is alive,
// whichever file it writes, and removes it when done. The lock is one of the
// open file description (not a process's POSIX lock), so that closing another
// descriptor of the same file, as SQLite and the check below do, never drops
// it, and a writer's own connections tell each other apart. A writer killed
// leaves no lock: the journal is then judged as SQLite judges it.
#pragma once

namespace kolma::atlas::sqlite {

enum class JournalLock {
  Taken,
  HeldElsewhere,  // another connection, of this process or another, writes it
  Unsupported,    // a file system without such locks: nothing to honour
};

// Locks the journal open read-write at `fd`, whole, without waiting.
JournalLock lock_journal(int fd);

// Whether the regular file `name` in the directory `dir_fd` is a journal
// another connection holds locked. An absent or unreadable file is not.
bool journal_held_elsewhere(int dir_fd, const char* name);

}  // namespace kolma::atlas::sqlite
