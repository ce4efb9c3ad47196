#include "atlas/unread_files.hpp"

#include <nlohmann/json.hpp>

#include "atlas/storage/database_error.hpp"
#include "atlas/storage/repository.hpp"
#include "atlas/storage/text_list.hpp"
#include "core/project_files.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {

namespace {

// A database kept in UTF-16 (one planted as such) stores each character of
// the text in at most twice its UTF-8 bytes.
constexpr std::size_t kMaxStoredBytes = 2 * kMaxUnreadFilesText;

}  // namespace

bool is_recordable_unread_path(std::string_view path) {
  return path.size() <= kMaxUnreadPathBytes && path.find('\0') == std::string_view::npos &&
         core::is_plain_relative(path) && core::is_valid_utf8(path);
}

void UnreadFiles::add(std::string path) {
  if (full_ || !is_recordable_unread_path(path)) return;
  // Its JSON string, written as the whole record's text writes it, and the
  // comma before it.
  const std::string quoted = nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::size_t bytes = quoted.size() + (paths_.empty() ? 0 : 1);
  full_ = paths_.size() == kMaxUnreadFiles || text_bytes_ + bytes > kMaxUnreadFilesText;
  if (full_) return;
  text_bytes_ += bytes;
  paths_.push_back(std::move(path));
}

std::string UnreadFiles::text() const { return storage::encode_text_list(paths_); }

Status record_unread_files(const storage::Repository& repo, const UnreadFiles& files) {
  return repo.set_metadata(kUnreadFilesKey, files.text());
}

Result<std::optional<std::vector<std::string>>> read_unread_files(const storage::Repository& repo) {
  using Paths = std::optional<std::vector<std::string>>;
  auto stored = repo.get_metadata(kUnreadFilesKey, kMaxStoredBytes);
  if (!stored && storage::is_locked(stored.error())) return fail(std::move(stored.error()));
  // Too long to be loaded, or not text.
  if (!stored) return Paths();
  if (!*stored) return Paths(std::vector<std::string>());
  const std::string& text = **stored;
  if (text.size() > kMaxUnreadFilesText) return Paths();
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array() || parsed.size() > kMaxUnreadFiles) return Paths();
  std::vector<std::string> paths;
  paths.reserve(parsed.size());
  for (nlohmann::json& item : parsed) {
    if (!item.is_string() || !is_recordable_unread_path(item.get_ref<const std::string&>())) return Paths();
    paths.push_back(std::move(item.get_ref<std::string&>()));
  }
  return Paths(std::move(paths));
}

}  // namespace kolma::atlas
