#pragma once
// libcurl handles as unique_ptrs, the one converter from CURLcode into Error, and the hook that
// lets a caller's stop token abort a transfer in flight.
//
// Threading: an easy handle is used by one thread at a time; every call here blocks, so it runs
// on a blocking pool, never on an I/O thread. curl_global_init runs once, on first use.

#include <curl/curl.h>

#include <memory>
#include <stop_token>
#include <string>

#include "common/error.hpp"

namespace quorvan::arvan::curl {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// A fresh easy handle (the library initialised once per process).
Result<EasyPtr> NewEasy();

// Appends one header line ("Name: value").
Status AppendHeader(SlistPtr& list, const std::string& line);

// One easy handle with its error buffer and header list, aborted when `stop` is requested
// (checked from libcurl's progress callback, at least once a second while a transfer waits).
class Transfer {
 public:
  static Result<Transfer> New(std::stop_token stop);
  Transfer(Transfer&&) noexcept;
  ~Transfer();

  CURL* Handle() const { return easy_.get(); }
  Status Header(const std::string& line) { return AppendHeader(headers_, line); }
  // Runs the transfer; a transport failure becomes an Error (kCanceled when stopped), an HTTP
  // status of any value is a success here and is read with Status().
  Status Perform();
  long ResponseCode() const;

 private:
  Transfer(EasyPtr easy, std::stop_token stop);
  EasyPtr easy_;
  SlistPtr headers_;
  std::unique_ptr<char[]> errbuf_;
  std::unique_ptr<std::stop_token> stop_;  // stable address for the progress callback
};

// "what: <libcurl's text>"; kCanceled for an aborted transfer.
Error FromCurl(CURLcode rc, const char* errbuf);

}  // namespace quorvan::arvan::curl
