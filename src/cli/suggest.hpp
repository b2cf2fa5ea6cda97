#pragma once
// The name a user most likely meant when a subcommand or a flag is not known ("srever" ->
// "server", "prot" -> "port"). Pure function.

#include <string>
#include <string_view>
#include <vector>

namespace quorvan::cli {

// The name of `names` nearest to `word` by edit distance (insertions, deletions,
// substitutions and swaps of two neighbours count one each), when that distance is at most 2
// and smaller than the word itself; "" when none is that near. The first of equally near wins.
std::string Nearest(std::string_view word, const std::vector<std::string>& names);

}  // namespace quorvan::cli
