/*
 * Builds the built-in policy and the enum-to-text tables. built_in starts from default-constructed
 * sections and fills only the three top-level call lists, making every entry through
 * prefix_pattern. The six database patterns from shared_db_patterns go into both external_calls
 * and db_query_calls, so those two lists share those entries. The text functions index fixed
 * arrays by the enum's numeric value, so each array must list its texts in enumerator order.
 */
#include <array>

#include "atlas/analysis/fastapi/scaling_policy.hpp"

namespace kolma::atlas {
namespace {

// Every built-in pattern matches by prefix and allows no scope explicitly.
CallPattern prefix_pattern(std::string_view pattern, std::string_view category, ScalingSeverity severity,
                           bool forbidden_in_endpoints, std::string_view suggestion) {
  // A default CallPattern has empty scope lists; only the forbidden list may be filled below.
  CallPattern p;
  p.pattern = pattern;
  p.is_prefix_match = true;
  p.severity = severity;
  // Category and suggestion are always set here, so every built-in pattern carries both. A pattern
  // read from a file may leave them absent.
  p.category = std::string(category);
  p.suggestion = std::string(suggestion);
  // When the flag is false, both scope lists stay empty, which places no scope restriction at all.
  if (forbidden_in_endpoints) p.forbidden_scopes = {ScopeKind::Endpoint};
  return p;
}

constexpr std::string_view kCommitAdvice =
    "Prefer transactional dependencies and avoid committing directly in endpoints";
constexpr std::string_view kSessionmakerAdvice =
    "Ensure sessionmaker/engine are constructed once and reused via dependencies";
constexpr std::string_view kAsyncSessionmakerAdvice =
    "Ensure async_sessionmaker/engine are constructed once and reused via dependencies";
constexpr std::string_view kEngineAdvice = "Construct engines once at startup and reuse via dependency injection";
constexpr std::string_view kAsyncEngineAdvice =
    "Construct async engines once at startup and reuse via dependency injection";

// Database calls that both the external-call and the database-call lists hold.
std::vector<CallPattern> shared_db_patterns() {
  using enum ScalingSeverity;
  // Each call builds a fresh vector, so each list that appends it owns its own copies.
  return {
      prefix_pattern("session.commit", "db_commit", High, true, kCommitAdvice),
      prefix_pattern("Session.commit", "db_commit", High, true, kCommitAdvice),
      prefix_pattern("sessionmaker", "db_pooling", Medium, false, kSessionmakerAdvice),
      prefix_pattern("async_sessionmaker", "db_pooling", Medium, false, kAsyncSessionmakerAdvice),
      prefix_pattern("create_engine", "db_engine", Medium, false, kEngineAdvice),
      prefix_pattern("async_engine", "db_engine", Medium, false, kAsyncEngineAdvice),
  };
}

// `from` is taken by value and its elements are moved to the end of `to` in order, so a braced
// temporary list costs no extra string copies.
void append(std::vector<CallPattern>& to, std::vector<CallPattern> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::string_view scaling_severity_text(ScalingSeverity severity) {
  static constexpr std::array<std::string_view, 4> kTexts = {"Critical", "High", "Medium", "Low"};
  // Critical=0 through Low=3 index the array directly, so the value must be one of the four
  // enumerators.
  return kTexts[static_cast<std::size_t>(severity)];
}

std::string_view scope_kind_text(ScopeKind scope) {
  static constexpr std::array<std::string_view, 5> kTexts = {"endpoint", "dependency", "lifespan", "middleware",
                                                             "background_task"};
  // Endpoint=0 through BackgroundTask=4 index the array, so only the five enumerators are valid.
  return kTexts[static_cast<std::size_t>(scope)];
}

FastapiScalingPolicy FastapiScalingPolicy::built_in() {
  using enum ScalingSeverity;
  FastapiScalingPolicy p;

  // With the six shared patterns appended below, this list holds 2 + 6 = 8 patterns, the count the
  // header gives.
  p.external_calls = {
      prefix_pattern("requests.", "external_http", Medium, true,
                     "Perform external HTTP work asynchronously or via background jobs where possible"),
      prefix_pattern("httpx.", "external_http", Medium, true,
                     "Ensure outbound HTTP calls are awaited and consider timeouts/retries"),
  };
  append(p.external_calls, shared_db_patterns());

  constexpr std::string_view kQueryAdvice = "Use async DB drivers or offload heavy queries to worker contexts";
  p.db_query_calls = {
      prefix_pattern("session.execute", "db_query", High, true, kQueryAdvice),
      prefix_pattern("Session.execute", "db_query", High, true, kQueryAdvice),
  };
  append(p.db_query_calls, shared_db_patterns());
  // A prefix pattern matches callees that start with its text, so "sessionmaker" does not match
  // "sqlalchemy.orm.sessionmaker". The qualified spellings therefore need their own entries. This
  // brings the list to 2 + 6 + 4 = 12.
  append(p.db_query_calls, {
                               prefix_pattern("sqlalchemy.orm.sessionmaker", "db_pooling", Medium, false,
                                              kSessionmakerAdvice),
                               prefix_pattern("sqlalchemy.orm.async_sessionmaker", "db_pooling", Medium, false,
                                              kAsyncSessionmakerAdvice),
                               prefix_pattern("sqlalchemy.create_engine", "db_engine", Medium, false, kEngineAdvice),
                               prefix_pattern("sqlalchemy.ext.asyncio.create_async_engine", "db_engine", Medium,
                                              false, kAsyncEngineAdvice),
                           });

  // Environment reads are not forbidden in endpoints; both patterns only report at Medium.
  p.env_call_patterns = {
      prefix_pattern("os.getenv", "env_access", Medium, false,
                     "Centralize environment access in settings classes and avoid scattering os.getenv"),
      prefix_pattern("os.environ.get", "env_access", Medium, false,
                     "Centralize environment access in settings classes and avoid scattering os.environ lookups"),
  };
  return p;
}

}  // namespace kolma::atlas
