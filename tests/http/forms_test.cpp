/*
 * Tests form reading: query-string parsing and encoding, the incremental MultipartParser with its
 * limits and file spilling, boundary extraction from a Content-Type, and ReadForm, which picks a
 * body parser by Content-Type and merges in the query. A multipart parse runs Feed any number of
 * times, then Finish, then Take, and any of the first two can fail.
 */
#include "http/forms.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "testing/async.hpp"

namespace quorvan::http {
namespace {

namespace asio = boost::asio;

TEST(Values, ParseAndEncodeQueries) {
  // Plus becomes a space and percent escapes decode, but a malformed "%zz" or a truncated "%2"
  // stays literal. Empty segments are skipped, and a key with no "=" is present with an empty
  // value.
  const Values v = ParseQuery("b=2&a=x+y&a=%D8%B3%D9%84%D8%A7%D9%85&&flag&bad=%zz&c=%2");
  // Get returns the first value of a repeated key; All gives every value in order, or null when
  // the key is absent.
  EXPECT_EQ(v.Get("a"), "x y");
  ASSERT_NE(v.All("a"), nullptr);
  EXPECT_EQ(v.All("a")->at(1), "سلام");
  EXPECT_EQ(v.Get("flag"), "");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("bad"), "%zz");
  EXPECT_EQ(v.Get("c"), "%2");
  // Keys sorted, values form-escaped.
  EXPECT_EQ(EncodeQuery(ParseQuery("pay=2&tok=3&a=x y/ا")), "a=x+y%2F%D8%A7&pay=2&tok=3");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
  // With false, "+" stays as it is while "%20" still decodes.
  EXPECT_EQ(Unescape("/a%20b+c", false), "/a b+c");
}

// Built to trip a naive parser: a preamble before the first delimiter, a field holding the
// boundary's first five characters, file data that opens with CRLF and a lookalike delimiter line,
// an empty field, and an epilogue after the close.
std::string multipartBody(const std::string& boundary) {
  return "preamble to ignore\r\n"
         "--" + boundary + "\r\n"
         "Content-Disposition: form-data; name=\"name\"\r\n\r\n"
         "سارا\r\n"
         "--" + boundary + "\r\n"
         "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
         "line one\r\nline two with --" + boundary.substr(0, 5) + " inside\r\n"
         "--" + boundary + "\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".bin\"\r\n"
         "Content-Type: application/x-test\r\n\r\n"
         "\r\n--not-the-boundary\r\n\x01" "binary\r\n"
         "--" + boundary + "\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
         "\r\n"
         "--" + boundary + "--\r\nepilogue";
}

// The file name's backslash-escaped quotes come back unescaped, and the CRLF before each delimiter
// belongs to the delimiter, not to the data.
void expectParsed(const Form& form, const std::string& boundary) {
  EXPECT_EQ(form.Get("name"), "سارا");
  EXPECT_EQ(form.Get("note"), "line one\r\nline two with --" + boundary.substr(0, 5) + " inside");
  EXPECT_TRUE(form.Fields.Has("empty"));
  EXPECT_EQ(form.Get("empty"), "");
  const FilePart* file = form.File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->FileName, "a \"b\".bin");
  EXPECT_EQ(file->ContentType, "application/x-test");
  const std::string content = "\r\n--not-the-boundary\r\n\x01" "binary";
  EXPECT_EQ(file->Data, content);
  EXPECT_EQ(file->Size, content.size());
}

TEST(Multipart, SameResultWhereverTheBodyIsSplit) {
  const std::string boundary = "----QvBoundary7MA4YWxk";
  const std::string body = multipartBody(boundary);
  // Splitting at every offset, both ends included, forces the parser to carry a partly seen
  // delimiter across Feed calls.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE(split);
    MultipartParser parser(boundary, {});
    ASSERT_TRUE(parser.Feed(std::string_view(body).substr(0, split)).has_value());
    ASSERT_TRUE(parser.Feed(std::string_view(body).substr(split)).has_value());
    ASSERT_TRUE(parser.Finish().has_value());
    expectParsed(parser.Take(), boundary);
  }
  // And one byte at a time.
  MultipartParser parser(boundary, {});
  for (const char c : body) ASSERT_TRUE(parser.Feed(std::string_view(&c, 1)).has_value());
  ASSERT_TRUE(parser.Finish().has_value());
  expectParsed(parser.Take(), boundary);
}

TEST(Multipart, LargeFileSpillsToATemporaryFileThatGoesAwayWithTheForm) {
  const std::string boundary = "b0";
  // 300 KiB is more than the 64 KiB memory allowance set below but stays under the 1 MiB file cap,
  // so the data has to move to a temporary file.
  std::string content(300 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string body = "--b0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" +
                           content + "\r\n--b0--\r\n";
  FormLimits limits;
  limits.memoryPerFile = 64 * 1024;
  limits.maxFileBytes = 1 << 20;
  std::string path;
  {
    MultipartParser parser(boundary, limits);
    for (std::size_t at = 0; at < body.size(); at += 10000) {
      ASSERT_TRUE(parser.Feed(std::string_view(body).substr(at, 10000)).has_value());
    }
    ASSERT_TRUE(parser.Finish().has_value());
    Form form = parser.Take();
    const FilePart* f = form.File("f");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->Spilled());
    // Once spilled, the bytes live only in the file at Spill->Path, and Size still counts them.
    EXPECT_TRUE(f->Data.empty());
    EXPECT_EQ(f->Size, content.size());
    path = f->Spill->Path();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), content);
  }
  // The file was removed when the form left scope.
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST(Multipart, RefusesWhatItCannotTakeWhole) {
  struct Case {
    std::string name;
    std::string body;
    FormLimits limits;
    std::string error;
  };
  FormLimits small;
  small.maxFileBytes = 4;
  FormLimits fewParts;
  fewParts.maxParts = 1;
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  const Case cases[] = {
      {"truncated", part + "--b\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nhal", {},
       "multipart: unexpected end of body"},
      {"no closing delimiter", part, {}, "multipart: unexpected end of body"},
      {"file too large",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n12345\r\n--b--",
       small, "multipart: file too large"},
      {"too many parts", part + part + "--b--", fewParts, "multipart: too many parts"},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--", {},
       "multipart: part without form-data disposition"},
      {"garbage after boundary", "--bX\r\n", {}, "multipart: malformed boundary line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartParser parser("b", c.limits);
    auto fed = parser.Feed(c.body);
    // Finish runs only if Feed succeeded, so the error checked is the first failure from either
    // step.
    auto result = fed ? parser.Finish() : fed;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.error);
  }
}

TEST(Multipart, BoundaryComesFromTheContentType) {
  // The media type matches regardless of case, other parameters are skipped and a quoted boundary
  // loses its quotes; any type but multipart/form-data yields no boundary.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").value_or(""), "abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"").value_or(""), "a b");
  EXPECT_FALSE(MultipartBoundary("multipart/form-data").has_value());
  EXPECT_FALSE(MultipartBoundary("text/plain; boundary=x").has_value());
}

Result<Form> readForm(Request::HeaderList headers, std::string body, FormLimits limits = {},
                      std::string target = "/contact") {
  asio::io_context ctx;
  // The lambda captures by reference; headers, body and limits stay alive because RunAsync has
  // finished the coroutine before readForm returns.
  auto run = [&]() -> asio::awaitable<Result<Form>> {
    Request r = Request::Make("POST", target, std::move(headers), std::move(body));
    co_return co_await ReadForm(r, limits);
  };
  return testing::RunAsync(ctx, run(), 1);
}

TEST(Forms, ReadsURLEncodedAndMultipartBodiesThenTheQuery) {
  // Body fields win over query fields of the same name, so "name" comes from the body, while "q"
  // exists only in the query.
  auto enc = readForm({{"Content-Type", "application/x-www-form-urlencoded"}},
                      "name=%3Cb%3Ehi%3C%2Fb%3E&msg=a+b", {}, "/contact?name=query&q=1");
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->Get("name"), "<b>hi</b>");
  EXPECT_EQ(enc->Get("msg"), "a b");
  EXPECT_EQ(enc->Get("q"), "1");

  const std::string boundary = "----QvBoundary7MA4YWxk";
  auto multi = readForm({{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                        multipartBody(boundary));
  ASSERT_TRUE(multi.has_value()) << multi.error().Message();
  expectParsed(*multi, boundary);

  auto other = readForm({{"Content-Type", "text/plain"}}, "name=x");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->Fields.Has("name"));
}

TEST(Forms, BodyBeyondTheBoundIsRefused) {
  FormLimits limits;
  limits.maxBody = 10;
  // With maxBody 10, a declared length of 11 is refused and so is an 11-byte body with no length,
  // while the 10-byte "a=12345678" passes, so the bound is inclusive.
  auto declared = readForm({{"Content-Type", "application/x-www-form-urlencoded"},
                            {"Content-Length", "11"}},
                           "a=123456789", limits);
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error().Message(), "http: request body too large");
  auto undeclared = readForm({{"Content-Type", "application/x-www-form-urlencoded"}},
                             "a=123456789", limits);
  ASSERT_FALSE(undeclared.has_value());
  auto exact = readForm({{"Content-Type", "application/x-www-form-urlencoded"}}, "a=12345678",
                        limits);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->Get("a"), "12345678");
}

}  // namespace
}  // namespace quorvan::http
