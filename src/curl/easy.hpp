#pragma once
// libcurl under the program's outside-service clients (payment gateway, SMS gateway, mail):
// an owned easy handle that runs one blocking transfer with a time limit and a stop token, and
// a JSON POST on top of it. Nothing here retries or logs.
//
// Threading: an Easy belongs to the thread that uses it; separate handles run concurrently.
// Transfers block the calling thread (run them on the blocking pool, never on an I/O thread).
// Failure: a transfer that did not complete is an Error with libcurl's own text; a time limit
// gives ErrorKind::kDeadline, a stop request ErrorKind::kCanceled ("context canceled").

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvan::curl {

struct CallOptions {
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: none of our own
  std::chrono::milliseconds connectTimeout{0};   // connecting only; 0: libcurl's default
  std::stop_token stop;                          // a stop request aborts the exchange
  std::string caFile;                            // PEM roots to trust; empty: the system's
  bool insecure = false;                         // no certificate check (a --insecure client)
};

// The text of a stopped call, as callers that pass cancellation through expect it.
inline constexpr std::string_view kCanceledText = "context canceled";

// A list of strings handed to libcurl (headers, recipients); owns its nodes.
class StringList {
 public:
  StringList() = default;
  void Append(const std::string& item);
  curl_slist* get() const { return list_.get(); }

 private:
  struct Free {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Free> list_;
};

class Easy {
 public:
  // A fresh handle; fails only when libcurl cannot allocate one.
  static Result<Easy> New();

  CURL* get() const { return handle_.get(); }

  // Sets an option; a refused option (an unsupported protocol, no memory) is a fault of the
  // caller's setup and comes back as an error.
  template <typename T>
  Status Set(CURLoption option, T value) {
    if (CURLcode rc = curl_easy_setopt(handle_.get(), option, value); rc != CURLE_OK) {
      return Fail(std::string("curl setopt: ") + curl_easy_strerror(rc));
    }
    return {};
  }

  // Runs the transfer set up on the handle with `opts` applied. The error text is libcurl's
  // explanation ("Operation timed out after 200 milliseconds with 0 bytes received").
  Status Perform(const CallOptions& opts);

  // The last transfer's result code (CURLE_OK before the first), for callers that treat a
  // particular failure as their own (for example a body cut short on purpose).
  CURLcode LastCode() const { return last_; }

 private:
  struct Cleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  std::unique_ptr<CURL, Cleanup> handle_;
  std::unique_ptr<char[]> errbuf_;  // libcurl writes here during Perform
  CURLcode last_ = CURLE_OK;
};

// An HTTP answer: the status code and (up to the caller's bound) the body.
struct HTTPAnswer {
  long Status = 0;
  std::string Body;
};

// POSTs `json` to `url` with "Content-Type: application/json" and the extra header lines
// (`Name: value`); reads at most `maxBody` bytes of the answer (the rest is not read). Only
// http and https are spoken and redirects are not followed. A failed transfer is an error
// "Post \"<url>\": <libcurl's text>"; any HTTP status is an answer.
Result<HTTPAnswer> PostJSON(std::string_view url, std::string_view json,
                            const std::vector<std::string>& headers, std::size_t maxBody,
                            const CallOptions& opts);

// GETs `url` and reads at most `maxBody` bytes of the answer; otherwise as PostJSON, the error
// being "Get \"<url>\": <libcurl's text>".
Result<HTTPAnswer> Get(std::string_view url, std::size_t maxBody, const CallOptions& opts);

}  // namespace quorvan::curl
