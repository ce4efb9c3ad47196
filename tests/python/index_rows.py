"""Fixture indexes: rows written straight into the database of a fresh index."""
import sqlite3
from pathlib import Path

from kolma_native import Atlas


def fresh_index(root: Path) -> Atlas:
    """An Atlas over an empty project directory: its database exists and holds nothing."""
    root.mkdir(parents=True, exist_ok=True)
    return Atlas(str(root))


def connect(root: Path) -> sqlite3.Connection:
    return sqlite3.connect(root / ".kolma" / "atlas.sqlite", isolation_level=None)


def add_artifacts(root: Path, rows) -> None:
    """rows: (kind, qualified_name, file_path, line_start, signature); the symbol name is the
    last segment of the qualified name, the line end five lines on."""
    conn = connect(root)
    try:
        conn.execute("BEGIN")
        conn.executemany(
            "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, signature, "
            "line_start, line_end) VALUES (?, ?, ?, ?, '', ?, ?, ?)",
            [(q.rsplit(".", 1)[-1], q, kind, path, sig, start, start + 5) for kind, q, path, start, sig in rows],
        )
        conn.execute("COMMIT")
    finally:
        conn.close()


def execute(root: Path, *statements) -> list:
    """Runs the statements in order on a connection of its own; the rows of the last one."""
    conn = connect(root)
    try:
        rows = []
        for sql in statements:
            rows = conn.execute(sql).fetchall()
        return rows
    finally:
        conn.close()
