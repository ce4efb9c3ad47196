#include "firewall/edit_distance.hpp"

#include <algorithm>
#include <vector>

#include "firewall/unicode_text.hpp"

namespace kolma::firewall {
namespace {

// Two rows over the shorter text.
std::size_t full_distance(std::u32string_view a, std::u32string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  const std::size_t m = b.size();
  if (m == 0) return a.size();
  std::vector<std::size_t> prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({sub, prev[j] + 1, cur[j - 1] + 1});
    }
    std::swap(prev, cur);
  }
  return prev[m];
}

}  // namespace

std::size_t levenshtein(std::string_view a, std::string_view b) { return full_distance(to_chars(a), to_chars(b)); }

std::size_t levenshtein_bounded(std::u32string_view a, std::u32string_view b, std::size_t cap) {
  const std::size_t n = a.size(), m = b.size();
  const std::size_t diff = n > m ? n - m : m - n;
  if (diff > cap) return cap + 1;  // cap < diff, so no overflow
  if (cap >= std::max(n, m)) return full_distance(a, b);

  // Only cells within `cap` of the diagonal can lie on a path of cost <= cap;
  // everything else is held at `over`, and every cell is clamped to it.
  const std::size_t over = cap + 1;
  std::vector<std::size_t> prev(m + 1, over), cur(m + 1, over);
  for (std::size_t j = 0; j <= std::min(m, cap); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > cap ? i - cap : 1;
    const std::size_t hi = std::min(m, i + cap);
    cur[lo - 1] = lo == 1 ? std::min(i, over) : over;
    std::size_t row_min = cur[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      std::size_t v = std::min({sub, prev[j] + 1, cur[j - 1] + 1, over});
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    if (hi < m) cur[hi + 1] = over;
    if (row_min >= over) return over;
    std::swap(prev, cur);
  }
  return prev[m];
}

}  // namespace kolma::firewall
