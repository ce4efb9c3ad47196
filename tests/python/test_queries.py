"""Searches and span queries through the Python class, on small fixture projects."""
import os
import sqlite3
import time

import pytest

from kolma_native import Atlas

FIXTURE = {
    "app/__init__.py": "",
    "app/payments/__init__.py": "",
    "app/payments/service.py": """
        def process_payment(amount):
            '''Charge the card.'''
            return calculate_tax(amount) + amount


        def calculate_tax(amount):
            return amount * 0.2


        class PaymentRequest:
            pass
    """,
    "app/api.py": """
        from fastapi import APIRouter

        router = APIRouter()


        @router.get("/pay")
        def pay():
            return process_payment(3)
    """,
    "secrets/keys.py": "def payment_secret():\n    return 'k'\n",
}


@pytest.fixture
def atlas(make_project):
    root = make_project(FIXTURE)
    a = Atlas(str(root))
    a.scan()
    return a


def scan_runs(atlas):
    db = atlas.health()["db_path"]
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
        return conn.execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0]


def names(results):
    return [r["qualified_name"] for r in results]


def test_search_ranking_and_security_filter(atlas):
    results = atlas.search("payment")
    # Exact names first, then prefixes, then the rest, each rank by symbol name;
    # the file under a denied directory never comes back.
    # "PaymentRequest" is a symbol prefix match (LIKE ignores ASCII case); the
    # others match through their module path, ordered by symbol name.
    assert names(results) == ["app.payments.service.PaymentRequest", "app.payments.service.calculate_tax",
                              "app.payments.service.process_payment"]
    assert names(atlas.search("calculate_tax"))[0] == "app.payments.service.calculate_tax"
    assert atlas.search("calculate_tax", limit=0) == []
    # LIKE wildcards are part of the query language.
    assert "app.payments.service.calculate_tax" in names(atlas.search("calculate%tax"))


def test_search_by_feature_matches_feature_or_kind(atlas):
    endpoints = atlas.search_by_feature("endpoint")
    assert names(endpoints) == ["app.api.pay"]
    assert endpoints[0]["http_method"] == "get" and endpoints[0]["route_path"] == "/pay"
    by_feature = atlas.search_by_feature("payments")
    assert names(by_feature) and all(r["feature"] == "payments" for r in by_feature)
    assert [r["line_start"] for r in by_feature] == sorted(r["line_start"] for r in by_feature)
    assert atlas.search_by_feature("Payments") == []


def test_gate_does_not_rescan_a_fresh_index(atlas):
    root = atlas.project_root
    before = scan_runs(atlas)
    hidden = os.path.join(root, ".cache", "new.py")
    os.makedirs(os.path.dirname(hidden))
    with open(hidden, "w") as f:
        f.write("x = 1\n")
    future = time.time() + 100
    os.utime(hidden, (future, future))
    atlas.search("pay")
    atlas.search_spans("pay")
    assert scan_runs(atlas) == before
    # A real change to an indexed file does trigger the rescan.
    target = os.path.join(root, "app", "api.py")
    os.utime(target, (future, future))
    atlas.search("pay")
    assert scan_runs(atlas) == before + 1


def test_gate_scans_an_empty_index(make_project):
    atlas = Atlas(str(make_project(FIXTURE)))
    assert names(atlas.search("calculate_tax")) == ["app.payments.service.calculate_tax"]


def test_auto_scan_off(make_project):
    root = make_project({**FIXTURE, ".kolma/config.toml": "[atlas]\nauto_scan_on_first_search = false\n"})
    atlas = Atlas(str(root))
    assert atlas.search("pay") == [] and atlas.search_by_feature("endpoint") == []


def test_glob_python_files(atlas):
    assert sorted(atlas.glob_python_files("*.py", limit=100)) == [
        "app/__init__.py", "app/api.py", "app/payments/__init__.py", "app/payments/service.py"]
    assert atlas.glob_python_files("app/*/service.py") == ["app/payments/service.py"]
    assert len(atlas.glob_python_files("*.py", limit=2)) == 2
    assert atlas.glob_python_files("***", limit=0) == []
    root = os.path.realpath(atlas.project_root)
    cases = {
        "a***b": "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`",
        "[z-a": None,
    }
    for pattern, reason in cases.items():
        with pytest.raises(OSError) as info:
            atlas.glob_python_files(pattern)
        assert str(info.value).startswith(f"I/O error: Failed to walk {root}: Invalid glob pattern '{pattern}': ")
        if reason:
            assert str(info.value).endswith(reason)


def test_grep_spans_order_limit_and_glob(atlas):
    hits = atlas.grep_spans("process_payment", limit=10)
    assert sorted((h["file_path"], h["line_start"]) for h in hits) == [("app/api.py", 9), ("app/payments/service.py", 2)]
    for h in hits:
        assert list(h) == ["evidence_type", "file_path", "kind", "line_end", "line_start", "score", "snippet"]
        assert h["evidence_type"] == "grep" and h["kind"] is None and h["snippet"] is None and h["score"] == 0.0
        assert h["line_start"] == h["line_end"]
    assert {h["file_path"] for h in hits} == {"app/api.py", "app/payments/service.py"}
    assert len(atlas.grep_spans("amount", limit=2)) == 2
    assert atlas.grep_spans("amount", path_glob="app/api.py") == []
    assert atlas.grep_spans("   ") == [] and atlas.grep_spans("x", limit=0) == []
    assert atlas.grep_spans("PROCESS_PAYMENT") == []
    assert atlas.grep_spans("payment_secret") == []  # denied directory


def test_grep_survives_unreadable_files(atlas):
    root = atlas.project_root
    os.symlink(os.path.join(root, "missing.py"), os.path.join(root, "app", "dangling.py"))
    with open(os.path.join(root, "app", "latin.py"), "wb") as f:
        f.write(b"amount = 1\n# caf\xe9 amount\nx = amount\n")
    lines = [(h["file_path"], h["line_start"]) for h in atlas.grep_spans("amount", limit=100)]
    assert ("app/latin.py", 1) in lines and ("app/latin.py", 3) in lines and ("app/latin.py", 2) not in lines


def test_read_span_budget_and_errors(atlas):
    # Line 1 of the fixture file is empty.
    text = atlas.read_span("app/payments/service.py", 2, 3)
    assert text == "def process_payment(amount):\n    '''Charge the card.'''\n"
    assert atlas.read_span("app/payments/service.py", 2, 3, max_bytes=None) == text
    assert atlas.read_span("app/payments/service.py", 2, 3, max_bytes=len(text) - 1) == "def process_payment(amount):\n"
    assert atlas.read_span("app/payments/service.py", 2, 3, max_bytes=len(text)) == text
    root = os.path.realpath(atlas.project_root)
    joined = os.path.join(root, "app/payments/service.py")
    cases = [
        ((0, 1, 100), f"Parse error in {joined}: Invalid span range: 0-1"),
        ((3, 2, 100), f"Parse error in {joined}: Invalid span range: 3-2"),
        ((2, 2, 5), f"Parse error in {joined}: Requested span 2-2 produced no content (file may be shorter)"),
        ((500, 600, 100), f"Parse error in {joined}: Requested span 500-600 produced no content (file may be shorter)"),
    ]
    for (start, end, budget), message in cases:
        with pytest.raises(RuntimeError) as info:
            atlas.read_span("app/payments/service.py", start, end, max_bytes=budget)
        assert str(info.value) == message
    with pytest.raises(OSError, match=r"^I/O error: No such file or directory \(os error 2\)$"):
        atlas.read_span("app/none.py", 1, 1)


def test_read_span_stays_inside_the_project(atlas, tmp_path):
    root = atlas.project_root
    outside = tmp_path / "outside.py"
    outside.write_text("TOKEN = 'secret'\n")
    os.symlink(outside, os.path.join(root, "app", "leak.py"))
    for requested in ["../outside.py", str(outside), "app/leak.py", "app/../../outside.py", "secrets/keys.py"]:
        with pytest.raises(RuntimeError) as info:
            atlas.read_span(requested, 1, 1)
        text = str(info.value)
        assert text.startswith("Database error: Atlas unavailable: Access to '") and text.endswith(
            "' is denied by security configuration (recoverable: false)"), text
        assert requested.split("/")[-1] in text


def test_search_spans_fuses_and_ranks(atlas):
    hits = atlas.search_spans("calculate_tax", limit=5)
    assert hits and len(hits) <= 5
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    top = hits[0]
    assert top["evidence_type"] == "artifact" and top["kind"] == "function"
    assert top["file_path"] == "app/payments/service.py" and "def calculate_tax" in top["snippet"]
    assert any(h["evidence_type"] == "grep" for h in atlas.search_spans("Charge the card", limit=5))
    assert atlas.search_spans("  ") == [] and atlas.search_spans("x", limit=0) == []
