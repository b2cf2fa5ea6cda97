/*
 * Reads the service's XML answers with pugixml: parseListPage turns one ListObjectsV2 page into
 * Objects plus the truncation flag and continuation token, and s3Error turns an error body and
 * HTTP status into one Error. Elements are matched by their name after any "prefix:" part, so
 * "s3:Key" and "Key" both match.
 */
#include "arvan/s3_xml.hpp"

#include <pugixml.hpp>

#include <charconv>

#include "common/timefmt.hpp"

namespace quorvan::arvan {

namespace {

// Element children are matched by local name: some services qualify them with a namespace
// prefix, others put the namespace on the root only.
pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    std::string_view n = c.name();
    if (auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    if (n == name) return c;
  }
  // A null node when nothing matches; its text reads as an empty string, so a missing element
  // reads as empty.
  return {};
}

std::string_view localName(pugi::xml_node node) {
  std::string_view n = node.name();
  if (auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

}  // namespace

Result<ListPage> parseListPage(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return Fail(std::string("list: malformed answer: ") + parsed.description());
  pugi::xml_node root = doc.document_element();
  if (localName(root) != "ListBucketResult") {
    return Fail("list: unexpected answer <" + std::string(root.name()) + ">");
  }
  ListPage page;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (localName(c) != "Contents") continue;
    Object obj;
    obj.Key = child(c, "Key").text().get();
    std::string_view size = child(c, "Size").text().get();
    // A missing or partly numeric Size, e.g. "12a" (parsed to 12 but not to its end), fails the
    // whole page rather than listing the object.
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), obj.Size);
    if (ec != std::errc() || end != size.data() + size.size()) {
      return Fail("list: bad size " + std::string(size) + " for " + obj.Key);
    }
    // A missing or unparseable date leaves LastModified at the clock's epoch.
    if (auto t = ParseRFC3339(child(c, "LastModified").text().get())) obj.LastModified = *t;
    page.objects.push_back(std::move(obj));
  }
  // Only the exact text "true" marks more pages; an absent token leaves nextToken empty.
  page.truncated = std::string_view(child(root, "IsTruncated").text().get()) == "true";
  page.nextToken = child(root, "NextContinuationToken").text().get();
  return page;
}

Error s3Error(long status, std::string_view body) {
  pugi::xml_document doc;
  std::string code, message;
  // A body that is empty, not XML or not an Error document leaves code and message empty, so the
  // status text is used.
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    pugi::xml_node root = doc.document_element();
    if (localName(root) == "Error") {
      code = child(root, "Code").text().get();
      message = child(root, "Message").text().get();
    }
  }
  ErrorKind kind =
      code == "NoSuchKey" || code == "NoSuchBucket" ? ErrorKind::kNoRow : ErrorKind::kOther;
  if (code.empty() && message.empty()) {
    // A 404 counts as kNoRow only without a code; a 404 whose body names another code keeps
    // kOther.
    if (status == 404) kind = ErrorKind::kNoRow;
    return Error("HTTP " + std::to_string(status), kind);
  }
  if (message.empty()) return Error(code, kind);
  if (code.empty()) return Error(message, kind);
  return Error(code + ": " + message, kind);
}

}  // namespace quorvan::arvan
