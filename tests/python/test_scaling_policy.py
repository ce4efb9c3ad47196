"""Atlas.fastapi_scaling_policy(): the scaling policy in force, as a dict."""
import ast
import os

import pytest

from conftest import run_child
from kolma_native import Atlas


def pattern(pattern, category, severity, forbidden, suggestion):
    return {
        "allowed_scopes": [], "category": category, "forbidden_scopes": ["endpoint"] if forbidden else [],
        "is_prefix_match": True, "pattern": pattern, "severity": severity, "suggestion": suggestion,
    }


COMMIT = "Prefer transactional dependencies and avoid committing directly in endpoints"
SHARED_DB = [
    pattern("session.commit", "db_commit", "High", True, COMMIT),
    pattern("Session.commit", "db_commit", "High", True, COMMIT),
    pattern("sessionmaker", "db_pooling", "Medium", False,
            "Ensure sessionmaker/engine are constructed once and reused via dependencies"),
    pattern("async_sessionmaker", "db_pooling", "Medium", False,
            "Ensure async_sessionmaker/engine are constructed once and reused via dependencies"),
    pattern("create_engine", "db_engine", "Medium", False,
            "Construct engines once at startup and reuse via dependency injection"),
    pattern("async_engine", "db_engine", "Medium", False,
            "Construct async engines once at startup and reuse via dependency injection"),
]
QUERY = "Use async DB drivers or offload heavy queries to worker contexts"

# Written out key by key, so a renamed, missing or extra key shows.
BUILT_IN = {
    "background_tasks": {
        "enabled": True, "heavy_call_patterns": [], "job_queues": [], "prefer_job_queues_for_heavy_tasks": True,
    },
    "db_query_calls": [
        pattern("session.execute", "db_query", "High", True, QUERY),
        pattern("Session.execute", "db_query", "High", True, QUERY),
        *SHARED_DB,
        pattern("sqlalchemy.orm.sessionmaker", "db_pooling", "Medium", False,
                "Ensure sessionmaker/engine are constructed once and reused via dependencies"),
        pattern("sqlalchemy.orm.async_sessionmaker", "db_pooling", "Medium", False,
                "Ensure async_sessionmaker/engine are constructed once and reused via dependencies"),
        pattern("sqlalchemy.create_engine", "db_engine", "Medium", False,
                "Construct engines once at startup and reuse via dependency injection"),
        pattern("sqlalchemy.ext.asyncio.create_async_engine", "db_engine", "Medium", False,
                "Construct async engines once at startup and reuse via dependency injection"),
    ],
    "dependencies": {
        "enabled": True, "forbid_inline_resources_in_endpoints": [], "require_yield_for_kinds": [], "resources": [],
    },
    "enabled": True,
    "endpoints": {
        "blocking_calls": [], "cpu_bound_calls": [], "enabled": True, "sync_handler_severity": "Medium",
        "thresholds": {"max_endpoints_per_module": None, "max_endpoints_per_router": None, "max_sync_endpoints": None},
        "warn_on_sync_handlers": True,
    },
    "env_call_patterns": [
        pattern("os.getenv", "env_access", "Medium", False,
                "Centralize environment access in settings classes and avoid scattering os.getenv"),
        pattern("os.environ.get", "env_access", "Medium", False,
                "Centralize environment access in settings classes and avoid scattering os.environ lookups"),
    ],
    "external_calls": [
        pattern("requests.", "external_http", "Medium", True,
                "Perform external HTTP work asynchronously or via background jobs where possible"),
        pattern("httpx.", "external_http", "Medium", True,
                "Ensure outbound HTTP calls are awaited and consider timeouts/retries"),
        *SHARED_DB,
    ],
    "lifespan": {"enabled": True, "ignore_modules": [], "require_lifespan_for_kinds": []},
    "middleware": {
        "base_http_middleware_severity": "Medium", "blocking_calls": [], "enabled": True,
        "max_middleware_layers": None, "warn_on_base_http_middleware": True,
    },
    "models": {
        "allowlist": [], "enabled": True,
        "thresholds": {"max_fields_per_model": None, "max_nested_model_depth": None, "max_validators_per_model": None},
    },
    "routers": {
        "allowed_direct_route_modules": [], "direct_app_route_severity": "Medium", "enabled": True,
        "thresholds": {"max_endpoints_per_module": None, "max_endpoints_per_router": None},
        "warn_on_direct_app_routes": True,
    },
    "version": "1.0",
}

SECRET = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ"
KEY_FILE = f"-----BEGIN OPENSSH PRIVATE KEY-----\n{SECRET}\n-----END OPENSSH PRIVATE KEY-----\n"


def keys_sorted_everywhere(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(keys_sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(keys_sorted_everywhere(v) for v in value)
    return True


@pytest.fixture
def project(make_project):
    return make_project({"app.py": "def handler():\n    return 1\n"})


def write_policy(root, text):
    (root / ".kolma").mkdir(exist_ok=True)
    (root / ".kolma" / "fastapi_scaling.yaml").write_text(text)


def test_without_a_policy_file_the_built_in_policy_is_shown(project):
    atlas = Atlas(str(project))
    policy = atlas.fastapi_scaling_policy()
    for key in BUILT_IN:
        assert policy[key] == BUILT_IN[key], key
    assert policy == BUILT_IN
    assert keys_sorted_everywhere(policy)
    assert list(policy)[0] == "background_tasks" and list(policy)[-1] == "version"
    # Only configuration is read: no scan ran for it.
    assert atlas.count() == 0
    # A fresh object each call; changing it changes nothing.
    policy["version"] = "changed"
    assert atlas.fastapi_scaling_policy()["version"] == "1.0"


@pytest.mark.parametrize("text, expect", [
    ("version: '2'\n", lambda p: p == {
        **BUILT_IN, "version": "2", "external_calls": [], "db_query_calls": [], "env_call_patterns": []}),
    ("version: 1\nendpoints: {}\nmodels:\n  thresholds:\n    max_fields_per_model: 20\n", lambda p: (
        p["endpoints"]["warn_on_sync_handlers"] is False
        and p["models"]["thresholds"] == {
            "max_fields_per_model": 20, "max_nested_model_depth": None, "max_validators_per_model": None})),
    ("version: 1\nexternal_calls: [{pattern: x, forbidden_scopes: [endpoint, endpoint]}]\n", lambda p: (
        p["external_calls"] == [{
            "allowed_scopes": [], "category": None, "forbidden_scopes": ["endpoint", "endpoint"],
            "is_prefix_match": False, "pattern": "x", "severity": "High", "suggestion": None}])),
    ("version: 1\ndependencies:\n  resources: [{kind: db, allowed_scopes: [lifespan]}]\n"
     "background_tasks:\n  job_queues: [{name: q, package: rq}]\n", lambda p: (
        p["dependencies"]["resources"] == [{
            "allowed_scopes": ["lifespan"], "create_call_patterns": [], "kind": "db", "module_prefixes": [],
            "severity_outside_allowed": "High"}]
        and p["background_tasks"]["job_queues"] == [{"enqueue_functions": [], "name": "q", "package": "rq"}]
        and p["background_tasks"]["prefer_job_queues_for_heavy_tasks"] is False)),
])
def test_a_policy_file_is_shown_as_read(project, text, expect):
    write_policy(project, text)
    policy = Atlas(str(project)).fastapi_scaling_policy()
    assert expect(policy), policy
    assert keys_sorted_everywhere(policy)


@pytest.mark.parametrize("text, message", [
    ("", "missing field `version`"),
    ("version: 1\nendpoints:\n  sync_handler_severity: high\n",
     "endpoints.sync_handler_severity: unknown variant `high`, expected one of `Critical`, `High`, `Medium`, `Low` "
     "at line 3 column 26"),
    ("version: 1\n---\nversion: 2\n", "deserializing from YAML containing more than one document is not supported"),
    ("version: 1\nx: " + "#" * (1 << 20), "file is larger than 1048576 bytes"),
])
def test_an_unusable_policy_file_is_a_value_error(project, text, message):
    write_policy(project, text)
    atlas = Atlas(str(project))
    path = project / ".kolma" / "fastapi_scaling.yaml"
    with pytest.raises(ValueError) as info:
        atlas.fastapi_scaling_policy()
    assert str(info.value) == f"Invalid argument: Analysis config error in '{path}': {message}"
    # No fallback, and the object stays usable.
    os.remove(path)
    assert atlas.fastapi_scaling_policy() == BUILT_IN


def test_refused_during_an_exclusive_borrow(project, monkeypatch):
    atlas = Atlas(str(project))
    seen = []
    real_parse = ast.parse

    def spying_parse(*args, **kwargs):
        try:
            atlas.fastapi_scaling_policy()
        except RuntimeError as e:
            seen.append(str(e))
        return real_parse(*args, **kwargs)

    monkeypatch.setattr(ast, "parse", spying_parse)
    atlas.scan()
    monkeypatch.setattr(ast, "parse", real_parse)
    assert seen and set(seen) == {"Already mutably borrowed"}
    assert atlas.fastapi_scaling_policy()["version"] == "1.0"


def test_policy_links_leading_out_of_the_project_never_reveal_the_target(tmp_path):
    outside = tmp_path / "home" / ".ssh"
    outside.mkdir(parents=True)
    (outside / "id_ed25519").write_text(KEY_FILE)
    root = tmp_path / "cloned"
    (root / ".kolma").mkdir(parents=True)
    (root / "app.py").write_text("x = 1\n")
    for name in ("fastapi_scaling.yaml", "firewall.yaml"):
        os.symlink(outside / "id_ed25519", root / ".kolma" / name)
    done = run_child(f"""
import kolma_native as k
k.init_logging("debug")
root = {str(root)!r}
try:
    k.Atlas(root).fastapi_scaling_policy()
except ValueError as e:
    print(e)
fw = k.Firewall(root)
print(fw.get_policy_info()["config_source"])
""", env_remove=("KOLMA_LOG",))
    assert done.returncode == 0, done.stderr.decode()
    out, err = done.stdout.decode(), done.stderr.decode()
    assert out.splitlines() == [
        f"Invalid argument: Analysis config error in '{root}/.kolma/fastapi_scaling.yaml': "
        "the path leads outside the project through a symbolic link",
        "production_defaults",
    ]
    assert f"No firewall policy found at {root}/.kolma/firewall.yaml" in err
    assert "the path leads outside the project through a symbolic link, using production defaults" in err
    assert SECRET not in out and SECRET not in err
    assert "PRIVATE KEY" not in out and "PRIVATE KEY" not in err


def test_an_oversized_firewall_policy_falls_back_with_its_warning(tmp_path):
    root = tmp_path / "proj"
    (root / ".kolma").mkdir(parents=True)
    (root / ".kolma" / "firewall.yaml").write_text("mode: disabled\n#" + "x" * (1 << 20))
    done = run_child(f"""
import kolma_native as k
k.init_logging("warn")
print(k.Firewall({str(root)!r}).get_policy_info()["config_source"])
""", env_remove=("KOLMA_LOG",))
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().split() == ["production_defaults"]
    assert "file is larger than 1048576 bytes, using production defaults" in done.stderr.decode()
