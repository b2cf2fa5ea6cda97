/*
 * Wraps libcurl's easy interface for one-shot requests. PostJSON and Get each make their own Easy,
 * set the request and a capped body sink on it, then call finish, which runs Easy::Perform.
 * Perform applies the time limits, certificate options and stop token just before
 * curl_easy_perform. A body cut at the caller's bound turns libcurl's write error back into an
 * answer, and the HTTP status is read from the handle afterwards. Apart from the one-time global
 * setup, calls share no state.
 */
#include "curl/easy.hpp"

#include <algorithm>
#include <mutex>

namespace quorvan::curl {
namespace {

void globalInit() {
  static std::once_flag once;
  // call_once runs libcurl's global setup a single time, however many threads create handles at
  // once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Called by libcurl during a transfer (also while connecting); a non-zero answer aborts it.
int xferinfo(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // clientp is the stop_token that Perform registered as XFERINFODATA.
  return static_cast<const std::stop_token*>(clientp)->stop_requested() ? 1 : 0;
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool cut = false;
};

// Write callback. With limit 10, 7 bytes held and a 5-byte chunk, room is 3: those 3 bytes are
// kept and cut is set. Returning 0, less than n, makes libcurl fail the transfer with
// CURLE_WRITE_ERROR, which finish accepts.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* sink = static_cast<BodySink*>(userp);
  const std::size_t n = size * count;
  const std::size_t room = sink->limit - std::min(sink->limit, sink->body->size());
  if (n > room) {
    sink->body->append(data, room);
    sink->cut = true;
    return 0;  // ends the transfer: the rest of the body is not wanted
  }
  sink->body->append(data, n);
  return n;
}

// Runs the transfer set up on `easy`; a body cut at the caller's bound is an answer.
Result<HTTPAnswer> finish(Easy& easy, const BodySink& sink, HTTPAnswer& answer,
                          const CallOptions& opts, const std::string& what) {
  Status done = easy.Perform(opts);
  // Only the write error caused by collect's own cut counts as success; any other failure, or a
  // write error without a cut, is wrapped with `what`.
  if (!done && !(sink.cut && easy.LastCode() == CURLE_WRITE_ERROR)) {
    return Fail(done.error().Wrap(what));
  }
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.Status);
  return std::move(answer);
}

}  // namespace

void StringList::Append(const std::string& item) {
  // curl_slist_append returns the head of the list, the same node when the list already exists.
  // release() before reset() keeps unique_ptr from freeing that node. On a null return the old
  // list stays owned and intact.
  curl_slist* grown = curl_slist_append(list_.get(), item.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  list_.release();
  list_.reset(grown);
}

Result<Easy> Easy::New() {
  globalInit();
  Easy e;
  e.handle_.reset(curl_easy_init());
  if (!e.handle_) return Fail("curl: cannot create a handle");
  // The buffer is on the heap, so the address registered with libcurl stays valid when the Easy is
  // moved out of New.
  e.errbuf_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
  e.errbuf_[0] = '\0';
  if (auto s = e.Set(CURLOPT_ERRORBUFFER, e.errbuf_.get()); !s) return Fail(s.error());
  // Several threads run transfers: no signals for DNS time limits.
  if (auto s = e.Set(CURLOPT_NOSIGNAL, 1L); !s) return Fail(s.error());
  return e;
}

Status Easy::Perform(const CallOptions& opts) {
  CURL* h = handle_.get();
  // Options are applied on every call, so one handle can run with different limits each time.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
  if (!opts.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
  if (opts.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Progress callbacks are switched on only when the token can ever be stopped; opts.stop must
  // outlive the transfer, since libcurl keeps its address.
  if (opts.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &xferinfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &opts.stop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  }
  // Cleared first so that text left from an earlier transfer is never reported for this one.
  errbuf_[0] = '\0';
  last_ = curl_easy_perform(h);
  if (last_ == CURLE_OK) return {};
  // An abort counts as cancellation only when the token really asked for it.
  if (last_ == CURLE_ABORTED_BY_CALLBACK && opts.stop.stop_requested()) {
    return Fail(std::string(kCanceledText), ErrorKind::kCanceled);
  }
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_.get()) : curl_easy_strerror(last_);
  return Fail(std::move(text),
              last_ == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadline : ErrorKind::kOther);
}

Result<HTTPAnswer> PostJSON(std::string_view url, std::string_view json,
                            const std::vector<std::string>& headers, std::size_t maxBody,
                            const CallOptions& opts) {
  auto easy = Easy::New();
  if (!easy) return Fail(easy.error());
  const std::string target(url);
  StringList head;
  head.Append("Content-Type: application/json");
  for (const auto& h : headers) head.Append(h);
  // libcurl would otherwise answer a 100-continue dance for bodies over 1 KiB.
  head.Append("Expect:");

  HTTPAnswer answer;
  BodySink sink{&answer.Body, maxBody};
  // Every Set is evaluated while the list is built, so all options are applied before the first
  // failure in list order is returned. libcurl does not copy POSTFIELDS, so json, target and head
  // must live until finish returns; they do, as locals and parameters of this call.
  for (Status s : {easy->Set(CURLOPT_URL, target.c_str()),
                   easy->Set(CURLOPT_PROTOCOLS_STR, "http,https"),
                   easy->Set(CURLOPT_POST, 1L),
                   easy->Set(CURLOPT_POSTFIELDS, json.data()),
                   easy->Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size())),
                   easy->Set(CURLOPT_HTTPHEADER, head.get()),
                   easy->Set(CURLOPT_WRITEFUNCTION, &collect),
                   easy->Set(CURLOPT_WRITEDATA, &sink)}) {
    if (!s) return Fail(s.error());
  }
  return finish(*easy, sink, answer, opts, "Post \"" + target + "\"");
}

Result<HTTPAnswer> Get(std::string_view url, std::size_t maxBody, const CallOptions& opts) {
  auto easy = Easy::New();
  if (!easy) return Fail(easy.error());
  const std::string target(url);
  HTTPAnswer answer;
  BodySink sink{&answer.Body, maxBody};
  for (Status s : {easy->Set(CURLOPT_URL, target.c_str()),
                   easy->Set(CURLOPT_PROTOCOLS_STR, "http,https"),
                   easy->Set(CURLOPT_HTTPGET, 1L),
                   easy->Set(CURLOPT_WRITEFUNCTION, &collect),
                   easy->Set(CURLOPT_WRITEDATA, &sink)}) {
    if (!s) return Fail(s.error());
  }
  return finish(*easy, sink, answer, opts, "Get \"" + target + "\"");
}

}  // namespace quorvan::curl
