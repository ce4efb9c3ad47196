// The built-in production policy: in force whenever a project has no usable
// `.kolma/firewall.yaml`.
#include "firewall/policy.hpp"

namespace kolma::firewall {
namespace {

// Takes the prefix flag as its second argument, unlike BlockedPattern's field order, and places
// each argument into its own field. So blocked("pickle", true, ...) yields a prefix pattern whose
// text is pickle.
BlockedPattern blocked(const char* pattern, bool prefix, Severity severity, const char* reason,
                       std::vector<std::string> alternatives) {
  return BlockedPattern{pattern, reason, severity, std::move(alternatives), prefix};
}

}  // namespace

// Builds a fresh policy on each call without reading any file or calling validate. It would still
// pass validate: the mode is Strict and every allowed entry names a package.
Policy Policy::production_defaults() {
  using S = Severity;
  Policy p;
  // Differs from kDefaultPolicyVersion, 1.0, which a file without a version key gets.
  p.version = "2.0";
  p.mode = PolicyMode::Strict;
  // Holds plain names and dotted paths such as os.path and urllib.parse. None carries a version
  // condition or extras, so package_name_from_spec returns each entry unchanged.
  p.allowed_packages = {
      // Standard library modules a service commonly needs.
      "abc", "asyncio", "base64", "collections", "contextlib", "copy", "csv", "dataclasses", "datetime", "decimal",
      "enum", "functools", "hashlib", "hmac", "http", "io", "itertools", "json", "logging", "math",
      "operator", "os.path", "pathlib", "random", "re", "secrets", "shutil", "socket", "ssl", "statistics",
      "string", "struct", "sys", "tempfile", "textwrap", "threading", "time", "traceback", "typing", "unittest",
      "urllib.parse", "uuid", "warnings", "weakref", "zipfile", "zlib",
      // Web frameworks and servers, HTTP clients.
      "fastapi", "flask", "django", "starlette",
      "quart", "uvicorn", "gunicorn", "requests", "httpx", "aiohttp", "urllib3", "websockets",
      // Validation and serialisation, databases.
      "pydantic", "marshmallow",
      "attrs", "cerberus", "sqlalchemy", "sqlmodel", "asyncpg", "psycopg2", "pymysql", "aiosqlite", "redis", "pymongo",
      "motor", "orjson", "ujson", "msgpack", "toml", "pyyaml", "yaml", "anyio", "trio", "celery",
      // Task queues, security, observability.
      "rq", "dramatiq", "cryptography", "bcrypt", "argon2", "passlib", "pyjwt", "jwt", "python-jose", "structlog",
      "loguru", "opentelemetry", "prometheus_client", "sentry_sdk",
      // Testing, data, command line and utilities.
      "pytest", "pytest_asyncio", "hypothesis", "faker", "factory_boy", "responses",
      "respx", "freezegun", "numpy", "pandas", "scipy", "matplotlib", "seaborn", "scikit-learn", "click", "typer",
      "rich", "python-dotenv", "dynaconf", "tenacity", "cachetools", "python-dateutil", "pytz", "pendulum",
      "more-itertools", "toolz",
  };
  // A true flag makes a prefix pattern: by PatternTrie's rule, pickle then blocks pickle.loads but
  // not pickleshare, and os.spawn blocks os.spawnv. With false only the exact text matches, so
  // os.system blocks os.system alone. Each text appears once, so no entry replaces another when
  // the patterns go into a PatternTrie.
  p.blocked_patterns = {
      blocked("pickle", true, S::Critical, "Arbitrary code execution via deserialization - CVE-prone",
              {"json", "orjson", "msgpack"}),
      blocked("marshal", true, S::Critical, "Unsafe deserialization, can execute arbitrary code", {"json"}),
      blocked("shelve", true, S::Critical, "Uses pickle internally - same RCE risks", {"sqlite3", "redis"}),
      blocked("dill", true, S::Critical, "Extended pickle - same deserialization vulnerabilities",
              {"json", "cloudpickle with allowlist"}),
      blocked("eval", false, S::Critical, "Arbitrary code execution from strings",
              {"ast.literal_eval (for literals only)"}),
      blocked("exec", false, S::Critical, "Arbitrary code execution", {"Avoid dynamic code execution"}),
      blocked("compile", false, S::High, "Can compile arbitrary code for execution",
              {"Static imports, avoid dynamic code"}),
      blocked("__import__", false, S::Critical, "Dynamic imports can load malicious modules",
              {"importlib.import_module with allowlist"}),
      blocked("os.system", false, S::Critical, "Shell injection vulnerability, command execution",
              {"subprocess.run with shell=False"}),
      blocked("os.popen", false, S::Critical, "Shell injection vulnerability", {"subprocess.run"}),
      blocked("os.spawn", true, S::High, "Process spawning without proper sanitization", {"subprocess.run"}),
      blocked("os.exec", true, S::High, "Direct process replacement", {"subprocess.run"}),
      blocked("subprocess.Popen", false, S::Medium, "Prefer subprocess.run for safer defaults", {"subprocess.run"}),
      blocked("commands", true, S::Critical, "Deprecated, shell injection risks", {"subprocess.run"}),
      blocked("telnetlib", true, S::High, "Unencrypted protocol, credentials exposed", {"paramiko (SSH)"}),
      blocked("ftplib", true, S::High, "Unencrypted FTP, credentials exposed", {"paramiko (SFTP)", "ftplib with TLS"}),
      blocked("smtplib", true, S::Medium, "Requires explicit TLS configuration", {"Use SMTP_SSL or starttls()"}),
      blocked("os.chmod", false, S::Medium, "Can weaken file permissions", {"pathlib.Path.chmod with explicit mode"}),
      blocked("os.chown", false, S::High, "Ownership changes can escalate privileges",
              {"Avoid or use with explicit validation"}),
      blocked("xml.etree", true, S::Medium, "XML parsing vulnerable to XXE attacks by default",
              {"defusedxml", "lxml with safe settings"}),
      blocked("xml.dom", true, S::Medium, "XML parsing vulnerable to XXE attacks", {"defusedxml"}),
      blocked("xml.sax", true, S::Medium, "XML parsing vulnerable to XXE attacks", {"defusedxml"}),
      blocked("cgi", true, S::Medium, "Deprecated CGI module, security issues", {"FastAPI", "Flask"}),
      blocked("crypt", true, S::High, "Weak cryptography, platform-dependent", {"bcrypt", "argon2", "passlib"}),
      blocked("md5", false, S::High, "MD5 is cryptographically broken", {"hashlib.sha256", "hashlib.blake2b"}),
      blocked("sha1", false, S::Medium, "SHA1 is cryptographically weak", {"hashlib.sha256", "hashlib.sha3_256"}),
      blocked("assert", false, S::Low, "Assertions disabled with -O flag, not for validation",
              {"Explicit if/raise for validation"}),
  };
  // These end in .*, while internal_prefixes below ends each entry with a dot. The two are
  // separate fields and each keeps its own form.
  p.allowed_internal_patterns = {"app.*", "src.*", "lib.*", "tests.*"};
  // Both values equal the TypoDetectionConfig defaults, so these two lines leave them as they
  // were.
  p.typo_detection.enabled = true;
  p.typo_detection.max_edit_distance = 2;
  // Pairs each intended package with misspellings of it. tensorflow appears here but not in
  // allowed_packages, so the two lists are set independently.
  p.typo_detection.known_typos = {
      {"requests", {"reqeusts", "requsts", "reqests", "request", "reequests"}},
      {"numpy", {"numby", "numppy", "nunpy"}},
      {"pandas", {"pandes", "pandsa", "panda"}},
      {"django", {"djano", "djanjo", "djnago"}},
      {"flask", {"flaask", "flaks", "falsk"}},
      {"tensorflow", {"tenserflow", "tesnorflow", "tensorflwo"}},
      {"cryptography", {"cyptography", "crytography", "cryptograpy"}},
      {"pydantic", {"pydanctic", "pydnatic", "pydantc"}},
  };
  // Resets the section to the PolicyAtlasConfig defaults: enabled, db_path atlas.sqlite, cache_ttl
  // 300 and fail_open true.
  p.atlas = PolicyAtlasConfig{};
  // Each entry ends with a dot, so as a text prefix app. matches app.models but not application.
  p.internal_prefixes = {"app.", "src.", "lib."};
  return p;
}

}  // namespace kolma::firewall
