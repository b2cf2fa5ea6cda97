// The service's XML answers read on their own.

#include <gtest/gtest.h>

#include "arvan/s3_xml.hpp"

namespace quorvan::arvan {
namespace {

TEST(ParseListPage, ContentsAndContinuation) {
  auto page = parseListPage(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>
<Contents><Key>backups/a &amp; b.db</Key><LastModified>2026-12-16T02:37:59.000Z</LastModified><Size>12</Size></Contents>
<Contents><Key>backups/dir/</Key><LastModified>2026-12-16T02:38:00Z</LastModified><Size>0</Size></Contents>
<IsTruncated>true</IsTruncated><NextContinuationToken>tok/+=</NextContinuationToken></ListBucketResult>)");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].Key, "backups/a & b.db");
  EXPECT_EQ(page->objects[0].Size, 12);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(page->objects[0].LastModified), 1797388679);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->nextToken, "tok/+=");
}

TEST(ParseListPage, RefusesOtherDocuments) {
  for (const char* doc : {"", "not xml", "<Error><Code>x</Code></Error>",
                          "<ListBucketResult><Contents><Key>k</Key><Size>-x</Size></Contents>"
                          "</ListBucketResult>"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(parseListPage(doc).has_value());
  }
}

TEST(S3Error, Wording) {
  struct Case {
    long status;
    const char* body;
    const char* want;
    ErrorKind kind;
  };
  const Case cases[] = {
      {404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>",
       "NoSuchKey: The specified key does not exist.", ErrorKind::kNoRow},
      {403, "<Error><Code>AccessDenied</Code></Error>", "AccessDenied", ErrorKind::kOther},
      {404, "", "HTTP 404", ErrorKind::kNoRow},
      {502, "<html>bad gateway</html>", "HTTP 502", ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Error e = s3Error(c.status, c.body);
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(e.Kind(), c.kind);
  }
}

}  // namespace
}  // namespace quorvan::arvan
