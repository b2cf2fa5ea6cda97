#include "http/target.hpp"

#include <boost/url/parse.hpp>

namespace quorvan::http {

std::string DecodedPath(std::string_view target) {
  if (auto url = boost::urls::parse_uri_reference(target)) {
    std::string path = url->path();
    // "http://host" names the root, as "http://host/" does.
    if (path.empty() && url->has_authority()) path.assign(1, '/');
    return path;
  }
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace quorvan::http
