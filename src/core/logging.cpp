/*
 * Formats events as single coloured lines on standard error, filtered by a directive list that is
 * parsed once and published through an atomic pointer. Each line holds the timestamp, padded
 * level, the thread's open spans outermost first, the target, the message and then the fields.
 * Spans push their preformatted fields onto a thread-local stack when they open and pop them when
 * destroyed, so they must close in reverse order of opening. init_logging installs the filter,
 * then swaps in a panic hook that logs the failure and calls the handler it replaced.
 */
#include "core/logging.hpp"

#include "core/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kolma::log {
namespace {

// Target of panic events, so a directive can enable or silence them like any other target.
constexpr const char* kTarget = "kolma_core::logging";

// Installed once; never freed, so readers need no lock.
std::atomic<const Filter*> g_filter{nullptr};
// Set only after a filter is installed.
std::atomic<bool> g_initialized{false};
// Serialises writes so lines from different threads never interleave.
std::mutex g_stderr_lock;

// One open span: its name, and its fields rendered once when it opens, then copied into every line
// emitted while it lives.
struct OpenSpan {
  std::string name;
  std::string fields;  // already formatted
};
// This thread's open spans, innermost last; Span pushes and pops the back.
thread_local std::vector<OpenSpan> t_spans;
// Reused line buffer, so once its capacity has grown, most events format without a new allocation.
thread_local std::string t_line;

constexpr std::string_view kReset = "\x1b[0m";

// Wraps text in an SGR escape and a reset: sgr "31" gives ESC[31m, the text, then ESC[0m.
void styled(std::string& out, std::string_view sgr, std::string_view text) {
  out += "\x1b[";
  out += sgr;
  out += 'm';
  out += text;
  out += kReset;
}

void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Display values and messages carry outside text (file names of the
// analysed project, error texts quoting them). Written raw, an escape
// sequence in a file name would drive the reader's terminal, and a line
// feed in one would start a forged event; so control characters other than
// tab, C0, DEL and C1 alike, are shown escaped and everything else as it is.
// Only the event's own message keeps its line feeds.
void append_display(std::string& out, std::string_view s, bool keep_line_feeds) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned code = 0;
    // Tab always passes; a line feed passes only when keep_line_feeds is set.
    if ((c < 0x20 && c != '\t' && !(c == '\n' && keep_line_feeds)) || c == 0x7f) {
      code = c;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(s[++i]);  // U+0080..U+009F in UTF-8
    } else {
      out += static_cast<char>(c);
      continue;
    }
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  }
}

// is_message is true only for a field named "message", and it lets that field's Display text keep
// line feeds.
void append_value(std::string& out, const Value& v, bool is_message = false) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Quoted>) append_escaped(out, x.text);
        else if constexpr (std::is_same_v<T, Display>) append_display(out, x.text, is_message);
        else if constexpr (std::is_same_v<T, DebugOpt>) {
          if (!x.text) out += "None";
          else { out += "Some("; append_escaped(out, *x.text); out += ')'; }
        } else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) {
          // %g keeps six significant digits: 0.1234567 is written 0.123457.
          char buf[32];
          std::snprintf(buf, sizeof buf, "%g", x);
          out += buf;
        } else out += std::to_string(x);
      },
      v);
}

// leading_space decides whether a space comes before the first field; fields are always separated
// by one space.
void append_fields(std::string& out, std::initializer_list<Field> fields, bool leading_space) {
  bool first = !leading_space;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    // Written bare, without its name or an equals sign.
    if (f.name == "message") {
      append_value(out, f.value, true);
      continue;
    }
    styled(out, "3", f.name);
    styled(out, "2", "=");
    append_value(out, f.value);
  }
}

// UTC with microseconds: tv_nsec 123456789 is written .123456. If the clock cannot be read, a
// placeholder is written and the event is kept.
void append_timestamp(std::string& out) {
  timespec ts{};
  tm utc{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || gmtime_r(&ts.tv_sec, &utc) == nullptr) {
    styled(out, "2", "<unknown time>");
    return;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ts.tv_nsec / 1000);
  styled(out, "2", buf);
}

void format_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  append_timestamp(out);
  out += ' ';
  // Labels are padded to five characters so that messages line up.
  switch (level) {
    case Level::Trace: styled(out, "35", "TRACE"); break;
    case Level::Debug: styled(out, "34", "DEBUG"); break;
    case Level::Info: styled(out, "32", " INFO"); break;
    case Level::Warn: styled(out, "33", " WARN"); break;
    case Level::Error: styled(out, "31", "ERROR"); break;
  }
  out += ' ';
  // Outermost span first, each as name{fields}:, showing the nesting that led here.
  for (const OpenSpan& s : t_spans) {
    styled(out, "1", s.name);
    if (!s.fields.empty()) {
      styled(out, "1", "{");
      out += s.fields;
      styled(out, "1", "}");
    }
    styled(out, "2", ":");
  }
  if (!t_spans.empty()) out += ' ';
  styled(out, "2", target);
  styled(out, "2", ":");
  out += ' ';
  // An event without a message (an error report, say) starts with its fields.
  append_display(out, message, true);
  append_fields(out, fields, !message.empty());
  out += '\n';
}

void write_stderr(const std::string& line) {
  std::lock_guard lock(g_stderr_lock);
  const char* p = line.data();
  std::size_t left = line.size();
  // A short write continues from where it stopped, under the lock until the line is out or a write
  // fails.
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;  // a failed write loses the line, never the caller
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Case-insensitive; names and the digits 0 to 5 agree, and "off" gives -1, which Filter::enabled
// refuses.
std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off" || lower == "0") return -1;
  if (lower == "error" || lower == "1") return static_cast<int>(Level::Error);
  if (lower == "warn" || lower == "2") return static_cast<int>(Level::Warn);
  if (lower == "info" || lower == "3") return static_cast<int>(Level::Info);
  if (lower == "debug" || lower == "4") return static_cast<int>(Level::Debug);
  if (lower == "trace" || lower == "5") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A piece is a level alone (for every target), a target alone (everything at it), or target=level;
// anything else fails the whole filter.
std::optional<Directive> parse_directive(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto lvl = parse_level(piece)) return Directive{"", *lvl};
    // A bare module path enables everything below it.
    if (valid_target(piece)) return Directive{std::string(piece), static_cast<int>(Level::Trace)};
    return std::nullopt;
  }
  std::string_view target = piece.substr(0, eq), level = piece.substr(eq + 1);
  if (!valid_target(target)) return std::nullopt;
  auto lvl = parse_level(level);
  if (!lvl) return std::nullopt;
  return Directive{std::string(target), *lvl};
}

using PanicHandler = void (*)(std::string_view, const std::source_location&);

// Writes directly, bypassing the filter, so a failure shows even before init_logging or with
// logging off.
void default_panic_handler(std::string_view payload, const std::source_location& where) {
  std::string line = "kolma_native: internal failure at ";
  line += where.file_name();
  line += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column()) + ":\n";
  line += payload;
  line += '\n';
  write_stderr(line);
}

// Holds the handler that panic_hook replaced, so the hook can pass each failure on.
std::atomic<PanicHandler> g_previous_handler{nullptr};
std::atomic<PanicHandler> g_panic_handler{&default_panic_handler};

// The event is built only when enabled; the previous handler runs either way.
void panic_hook(std::string_view payload, const std::source_location& where) {
  if (enabled(Level::Error, kTarget)) {
    std::string location = std::string(where.file_name()) + ':' + std::to_string(where.line()) + ':' +
                           std::to_string(where.column());
    emit(Level::Error, kTarget, "PANIC - This is a bug in Kolma. Please report it.",
         {boolean("panic", true), display("message", payload), display("location", location)});
  }
  if (PanicHandler previous = g_previous_handler.load()) previous(payload, where);
}

}  // namespace

// The first directive whose target is a character prefix decides, so target "kolma" also matches
// "kolma_atlas". A max_level of 3 (Warn) lets Warn and Error through; with no match, nothing is
// enabled.
bool Filter::enabled(Level level, std::string_view target) const noexcept {
  for (const Directive& d : directives) {
    if (d.target.empty() || target.starts_with(d.target)) {
      return d.max_level >= 0 && static_cast<int>(level) >= d.max_level;
    }
  }
  return false;
}

std::optional<Filter> parse_filter_strict(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  // The <= test makes sure the piece after the last comma is visited; empty pieces are skipped,
  // and an empty text yields no directives.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::nullopt;
      f.directives.push_back(std::move(*d));
    }
    start = comma + 1;
  }
  // The most specific directive decides, so longer targets come first; a
  // later directive for the same target overrides an earlier one.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  // Walking backwards keeps the last directive written for each target.
  for (auto it = f.directives.rbegin(); it != f.directives.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // The backward walk reversed the order, so this sort puts the most specific targets first again.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives = std::move(unique);
  return f;
}

bool enabled(Level level, std::string_view target) noexcept {
  // Acquire pairs with the installing exchange, so the Filter's contents are visible once the
  // pointer is.
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f != nullptr && f->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  try {
    // Cleared rather than freed, so the buffer keeps its capacity.
    t_line.clear();
    format_line(t_line, level, target, message, fields);
    write_stderr(t_line);
  } catch (...) {
    // A formatting failure drops the event; logging never fails its caller.
  }
}

std::string format_line_for_test(Level level, std::string_view target, std::string_view message,
                                 std::initializer_list<Field> fields) {
  // A separate buffer, so tests leave t_line untouched.
  std::string out;
  format_line(out, level, target, message, fields);
  return out;
}

// Level and target are not consulted here; KLOG_SPAN checks them before constructing.
Span::Span(Level, std::string_view, std::string_view name, std::initializer_list<Field> fields) {
  OpenSpan s{std::string(name), {}};
  append_fields(s.fields, fields, false);
  t_spans.push_back(std::move(s));
  active_ = true;
}

// Pops the innermost span, which is this one only if spans close in reverse order of opening.
Span::~Span() {
  if (active_ && !t_spans.empty()) t_spans.pop_back();
}

bool logging_initialized() noexcept { return g_initialized.load(); }

void init_logging(std::string_view level) {
  // Returns early on repeated calls; if two first calls race, the exchange below settles it.
  if (g_initialized.load()) return;
  std::optional<Filter> filter;
  if (const char* env = std::getenv("KOLMA_LOG")) {
    std::string_view value(env);
    // A value that is not UTF-8 counts as unset.
    if (core::is_valid_utf8(value)) filter = parse_filter_strict(value);
  }
  // A KOLMA_LOG value that fails to parse falls back to level, and that in turn to "info".
  if (!filter) filter = parse_filter_strict(level);
  if (!filter) filter = parse_filter_strict("info");
  const Filter* installed = new Filter(std::move(*filter));
  const Filter* expected = nullptr;
  // The losing call frees its own filter and leaves the installed filter and the panic hook as
  // they are.
  if (!g_filter.compare_exchange_strong(expected, installed)) {
    delete installed;
    return;
  }
  g_initialized.store(true);
  // Makes panic_hook current and keeps what it replaced, the default handler, as its successor.
  g_previous_handler.store(g_panic_handler.exchange(&panic_hook));
}

// Before init_logging this reaches default_panic_handler; after it, panic_hook.
void report_panic(std::string_view payload, const std::source_location& where) {
  g_panic_handler.load()(payload, where);
}

}  // namespace kolma::log
