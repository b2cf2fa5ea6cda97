#pragma once
// Query strings and URL-encoded form bodies: decoding into ordered key -> values maps and
// encoding back (keys sorted, values escaped as a form does: spaces as "+", other reserved
// and non-ASCII bytes as percent escapes of their UTF-8 bytes). Pure functions; malformed
// escapes are kept as literal text rather than failing, the way browsers send them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::http {

// Keys in sorted order, each with its values in the order they appeared.
class Values {
 public:
  // The first value of `key`, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::string>* All(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  bool Empty() const { return map_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// "a=1&b=x+y" -> {a:[1], b:["x y"]}. Empty pieces are skipped; "k" alone is k="".
Values ParseQuery(std::string_view query);
// Sorted by key, "k=v" joined by "&", escaped with QueryEscape.
std::string EncodeQuery(const Values& values);
// Form escaping of one component: unreserved bytes stay, space becomes "+", others "%XX".
std::string QueryEscape(std::string_view text);
// Percent-decoding; with `plusIsSpace` "+" becomes a space (query components), without it
// "+" stays (paths). An invalid escape is kept as it stands.
std::string Unescape(std::string_view text, bool plusIsSpace);

}  // namespace quorvan::http
