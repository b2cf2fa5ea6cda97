/*
 * Reads a request's form by its media type: a URL-encoded body is read whole and parsed as a
 * query, a multipart body is pushed in 64 KiB chunks through a MultipartParser, and any other type
 * yields an empty form. The body bound comes from the limits and is set before any read, and on
 * success the query's values are appended after the body's fields.
 */
#include "http/forms.hpp"

#include "http/text.hpp"

namespace quorvan::http {

namespace {

// Everything before the first ';', trimmed and lowered, so "Multipart/Form-Data; boundary=x" gives
// "multipart/form-data"; with no ';' the whole value is used.
std::string mediaType(std::string_view contentType) {
  return LowerASCII(TrimBlanks(contentType.substr(0, contentType.find(';'))));
}

void addQuery(Form& form, const Request& request) {
  for (const auto& [key, list] : request.Query().Map()) {
    for (const auto& v : list) form.Fields.Add(key, v);
  }
}

}  // namespace

namespace {

boost::asio::awaitable<Result<Form>> readURLEncoded(Request& request) {
  auto body = co_await request.ReadAll();
  if (!body) co_return Fail(body.error());
  Form form;
  form.Fields = ParseQuery(*body);
  co_return form;
}

boost::asio::awaitable<Result<Form>> readMultipart(Request& request, const FormLimits& limits) {
  auto boundary = MultipartBoundary(request.ContentType());
  if (!boundary) co_return Fail(boundary.error());
  MultipartParser parser(std::move(*boundary), limits);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = co_await request.ReadSome(buf.data(), buf.size());
    if (!n) co_return Fail(n.error());
    // A zero-byte read is the end of the body; Finish then decides whether the closing delimiter
    // came.
    if (*n == 0) break;
    auto fed = parser.Feed(std::string_view(buf.data(), *n));
    if (!fed) co_return Fail(fed.error());
  }
  auto finished = parser.Finish();
  if (!finished) co_return Fail(finished.error());
  co_return parser.Take();
}

}  // namespace

boost::asio::awaitable<Result<Form>> ReadForm(Request& request, FormLimits limits) {
  const std::string type = mediaType(request.ContentType());
  // This must come before the first read, because Request::ReadSome checks Content-Length against
  // the bound only while nothing has been read.
  request.SetBodyLimit(static_cast<std::size_t>(limits.maxBody));
  Result<Form> form = Form{};
  if (type == "application/x-www-form-urlencoded") {
    form = co_await readURLEncoded(request);
  } else if (type == "multipart/form-data") {
    form = co_await readMultipart(request, limits);
  }
  if (form) addQuery(*form, request);
  co_return form;
}

boost::asio::awaitable<Result<Form>> ReadForm(Request& request) {
  return ReadForm(request, FormLimits{});
}

}  // namespace quorvan::http
