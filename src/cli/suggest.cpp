/*
 * Suggests the nearest known name for a mistyped word, using an edit distance in which a swap of
 * two neighbouring letters costs one.
 */
#include "cli/suggest.hpp"

#include <algorithm>

namespace quorvan::cli {

namespace {

// Optimal string alignment distance: a swap of two neighbouring letters is one typo.
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b; the first row
  // and column count pure insertions or deletions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // E.g. "prot" against "port": at i=j=3 the swapped 'r' and 'o' give d[1][1]+1 = 1 instead of
      // the 2 that two substitutions would cost.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string Nearest(std::string_view word, const std::vector<std::string>& names) {
  constexpr std::size_t kMaxTypos = 2;
  std::string best;
  std::size_t bestDistance = kMaxTypos + 1;
  for (const std::string& name : names) {
    const std::size_t typos = distance(word, name);
    // Strict < keeps the first of equally near names; typos < word.size() means a one-letter word
    // matches only at distance 0.
    if (typos < bestDistance && typos < word.size()) {
      best = name;
      bestDistance = typos;
    }
  }
  return best;
}

}  // namespace quorvan::cli
