// Structured logging: levels, targets, typed fields and spans, written as one
// ANSI-coloured line per event on standard error once init_logging has run.
//
// Until then every event is dropped before any field is formatted, so events
// stay in hot paths (per file, per line) at the cost of one atomic load.
//
//   KLOG(Level::Info, "kolma_atlas", "Scan complete", log::u64("files", n));
//   KLOG_SPAN(span, Level::Info, "kolma_atlas", "scan");
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kolma::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// How a field value is written on the line.
struct Quoted { std::string text; };                 // "text" with escapes
struct Display { std::string text; };                // text as it is
struct DebugOpt { std::optional<std::string> text; };  // None / Some("text")
using Value = std::variant<Quoted, Display, DebugOpt, uint64_t, int64_t, bool, double>;

struct Field {
  std::string_view name;
  Value value;
};

inline Field str(std::string_view name, std::string_view v) { return {name, Quoted{std::string(v)}}; }
inline Field display(std::string_view name, std::string_view v) { return {name, Display{std::string(v)}}; }
inline Field debug_opt(std::string_view name, const std::optional<std::string>& v) { return {name, DebugOpt{v}}; }
inline Field u64(std::string_view name, uint64_t v) { return {name, v}; }
inline Field i64(std::string_view name, int64_t v) { return {name, v}; }
inline Field boolean(std::string_view name, bool v) { return {name, v}; }
inline Field f64(std::string_view name, double v) { return {name, v}; }

// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event line. The message is written bare as the first field.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// A span gives context to the events emitted while it lives on this thread.
// It is recorded only if its level and target are enabled when it opens.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Span(Span&& other) noexcept : active_(other.active_) { other.active_ = false; }
  ~Span();

 private:
  bool active_ = false;
};

// init_logging: builds the filter (environment variable KOLMA_LOG first, then
// `level`, then "info") and installs the writer and the panic hook, once per
// process. Later calls change nothing.
void init_logging(std::string_view level);
bool logging_initialized() noexcept;

// Filter parsing, exposed for tests. A strict parse fails as a whole on any
// invalid piece; an empty text gives a filter that enables nothing.
struct Directive {
  std::string target;  // empty: every target
  int max_level;       // -1: off; otherwise the most verbose enabled Level
};
struct Filter {
  std::vector<Directive> directives;  // most specific first
  bool enabled(Level level, std::string_view target) const noexcept;
};
std::optional<Filter> parse_filter_strict(std::string_view text);

// An internal failure of the native code: logged by the hook installed by
// init_logging (when enabled), then handed to the previous handler.
void report_panic(std::string_view payload, const std::source_location& where);

// Renders one line as it would be written (without writing it); for tests.
std::string format_line_for_test(Level level, std::string_view target, std::string_view message,
                                 std::initializer_list<Field> fields);

}  // namespace kolma::log

#define KLOG(level, target, message, ...)                                         \
  do {                                                                            \
    if (::kolma::log::enabled((level), (target)))                                 \
      ::kolma::log::emit((level), (target), (message), {__VA_ARGS__});            \
  } while (0)

#define KLOG_SPAN(var, level, target, name, ...)                                  \
  ::kolma::log::Span var = ::kolma::log::enabled((level), (target))               \
                               ? ::kolma::log::Span((level), (target), (name), {__VA_ARGS__}) \
                               : ::kolma::log::Span()
