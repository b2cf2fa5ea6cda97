/*
 * Wraps libcurl for the object store client: handles come from NewEasy after a one-time global
 * init, and Transfer ties one handle to an error buffer, a header list and a stop token that the
 * progress callback polls. Set options through Handle and Header, then call Perform and read
 * ResponseCode.
 */
#include "arvan/curl_easy.hpp"

#include <cstring>
#include <mutex>

namespace quorvan::arvan::curl {

namespace {

// A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
// FromCurl reports as kCanceled.
int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(clientp);
  return stop->stop_requested() ? 1 : 0;
}

}  // namespace

Result<EasyPtr> NewEasy() {
  static std::once_flag once;
  static CURLcode initialised = CURLE_OK;
  // A failed global init is kept and returned on every later call, with no retry.
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initialised != CURLE_OK) return Fail(FromCurl(initialised, nullptr));
  EasyPtr easy(curl_easy_init());
  if (!easy) return Fail("curl: cannot create a transfer handle");
  return easy;
}

Status AppendHeader(SlistPtr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return Fail("curl: out of memory for headers");
  (void)list.release();
  list.reset(grown);
  return {};
}

Error FromCurl(CURLcode rc, const char* errbuf) {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("context canceled", ErrorKind::kCanceled);
  std::string text = errbuf != nullptr && errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadline : ErrorKind::kOther;
  return Error(std::move(text), kind);
}

Transfer::Transfer(EasyPtr easy, std::stop_token stop)
    : easy_(std::move(easy)),
      errbuf_(new char[CURL_ERROR_SIZE]()),
      stop_(std::make_unique<std::stop_token>(std::move(stop))) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

Result<Transfer> Transfer::New(std::stop_token stop) {
  auto easy = NewEasy();
  if (!easy) return Fail(easy.error());
  Transfer t(std::move(*easy), std::move(stop));
  CURL* h = t.easy_.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf_.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.stop_.get());
  return t;
}

Status Transfer::Perform() {
  // A stop requested before the start fails with the same kCanceled error as an abort
  // mid-transfer.
  if (stop_->stop_requested()) return Fail(FromCurl(CURLE_ABORTED_BY_CALLBACK, nullptr));
  errbuf_[0] = '\0';
  // Set here so that lines added through Header after New still apply.
  if (headers_) curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get());
  CURLcode rc = curl_easy_perform(easy_.get());
  if (rc != CURLE_OK) return Fail(FromCurl(rc, errbuf_.get()));
  return {};
}

long Transfer::ResponseCode() const {
  long code = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace quorvan::arvan::curl
