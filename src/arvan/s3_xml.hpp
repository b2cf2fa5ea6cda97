#pragma once
// The two XML documents the client reads from the service: a ListObjectsV2 page and an error
// answer. Pure functions over text (pugixml), tested on their own.

#include <string>
#include <string_view>
#include <vector>

#include "arvan/client.hpp"
#include "common/error.hpp"

namespace quorvan::arvan {

struct ListPage {
  std::vector<Object> objects;  // Key, Size and LastModified filled; in document order
  bool truncated = false;
  std::string nextToken;  // NextContinuationToken
};

// A ListBucketResult document; anything else is an error.
Result<ListPage> parseListPage(std::string_view xml);

// The service's error answer as one Error: "<Code>: <Message>" when the body is an S3 error
// document, else "HTTP <status>". NoSuchKey and NoSuchBucket get ErrorKind::kNoRow.
Error s3Error(long status, std::string_view body);

}  // namespace quorvan::arvan
