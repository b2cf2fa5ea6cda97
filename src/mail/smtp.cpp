#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "curl/easy.hpp"
#include "mail/mail.hpp"
#include "common/text.hpp"

namespace quorvan::mail {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultPort = 587;
constexpr auto kCarefulConnectTimeout = 15s;

bool isLocalhost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The DATA content with every bare LF sent as CR LF, as SMTP requires of lines on the wire.
std::string wireLines(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 32);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out += '\r';
    out += data[i];
  }
  return out;
}

struct Upload {
  std::string data;
  std::size_t sent = 0;
};

std::size_t readUpload(char* buf, std::size_t size, std::size_t count, void* userp) {
  auto* up = static_cast<Upload*>(userp);
  const std::size_t n = std::min(size * count, up->data.size() - up->sent);
  up->data.copy(buf, n, up->sent);
  up->sent += n;
  return n;
}

// Follows the dialogue as libcurl logs it, to hold back credentials and mail where libcurl on
// its own would go on: libcurl sends AUTH over a plain connection when the server offers no
// STARTTLS, and silently skips AUTH when the server does not offer it. Each reply to EHLO is
// seen before libcurl acts on it; when the next step must not happen, the connection is shut
// down so that nothing more leaves.
class DialogueGuard {
 public:
  DialogueGuard(bool credentials, bool authOptional, bool localhost)
      : credentials_(credentials), authOptional_(authOptional), localhost_(localhost) {}

  const std::string& Refusal() const { return refusal_; }

  static int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* userp) {
    auto* g = static_cast<DialogueGuard*>(userp);
    if (type == CURLINFO_HEADER_OUT) g->sent(std::string_view(data, size));
    if (type == CURLINFO_HEADER_IN) g->received(std::string_view(data, size));
    return 0;
  }
  static int OnSocket(void* userp, curl_socket_t fd, curlsocktype) {
    static_cast<DialogueGuard*>(userp)->sockets_.insert(fd);
    return CURL_SOCKOPT_OK;
  }
  static int OnClose(void* userp, curl_socket_t fd) {
    static_cast<DialogueGuard*>(userp)->sockets_.erase(fd);
    return ::close(fd);
  }

 private:
  void sent(std::string_view line) {
    if (line.starts_with("EHLO")) {
      awaiting_ = Reply::kEhlo;
      startTLS_ = auth_ = false;
      pending_.clear();
    } else if (line.starts_with("STARTTLS")) {
      awaiting_ = Reply::kStartTLS;
      pending_.clear();
    } else if (line.starts_with("HELO") && credentials_ && !authOptional_) {
      // EHLO was refused: a server that only speaks HELO offers no AUTH.
      refuse("smtp: server doesn't support AUTH");
    }
  }

  void received(std::string_view chunk) {
    if (awaiting_ == Reply::kNone) return;
    pending_.append(chunk);
    for (std::size_t end; awaiting_ != Reply::kNone && (end = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() < 4) continue;
      if (awaiting_ == Reply::kStartTLS) {
        awaiting_ = Reply::kNone;
        // libcurl would go on unencrypted after a refused upgrade; the mail does not.
        if (line.starts_with("220")) {
          encrypted_ = true;
        } else {
          refuse("smtp: STARTTLS refused: " + line);
        }
        continue;
      }
      ehloLine(line);
    }
  }

  void ehloLine(const std::string& line) {
    std::string word = line.substr(4, line.find(' ', 4) - 4);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word == "STARTTLS") startTLS_ = true;
    if (word == "AUTH" || word.starts_with("AUTH=")) auth_ = true;
    if (line[3] == '-') return;  // more lines follow
    awaiting_ = Reply::kNone;
    if (!line.starts_with("250")) return;
    if (!encrypted_ && startTLS_) return;  // libcurl upgrades first and asks again
    if (!credentials_) return;
    if (!auth_) {
      if (!authOptional_) refuse("smtp: server doesn't support AUTH");
    } else if (!encrypted_ && !localhost_) {
      refuse("unencrypted connection");
    }
  }

  void refuse(std::string why) {
    if (!refusal_.empty()) return;
    refusal_ = std::move(why);
    for (curl_socket_t fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }

  enum class Reply { kNone, kEhlo, kStartTLS };

  const bool credentials_, authOptional_, localhost_;
  Reply awaiting_ = Reply::kNone;
  bool encrypted_ = false, startTLS_ = false, auth_ = false;
  std::string pending_;
  std::string refusal_;
  std::set<curl_socket_t> sockets_;
};

}  // namespace

std::string ServerAddress(std::string_view host, std::int64_t port) {
  const std::string p = std::to_string(port > 0 ? port : kDefaultPort);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

SMTP::SMTP(SMTPConfig cfg, SMTPOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {}

bool SMTP::Configured() const {
  return !TrimSpace(cfg_.Host).empty() && !TrimSpace(cfg_.From).empty();
}

Status SMTP::Send(const Message& msg, std::stop_token stop) {
  if (!Configured()) return Fail("smtp not configured");
  const std::string to(TrimSpace(msg.To));
  if (to.empty()) return Fail("recipient required");
  const Mailbox from = ParseMailbox(cfg_.From);

  // The path names the greeting: EHLO localhost.
  const std::string url = "smtp://" + ServerAddress(cfg_.Host, cfg_.Port) + "/localhost";
  Upload upload{wireLines(BuildMessage(from, to, msg.Subject, msg.Body,
                                       std::chrono::system_clock::now(),
                                       NewMessageID(from.Address)))};
  curl::StringList rcpt;
  rcpt.Append(to);
  const bool credentials = !cfg_.User.empty();
  DialogueGuard guard(credentials, /*authOptional=*/cfg_.TLS, isLocalhost(cfg_.Host));
  // Declared last: the handle closes its connection (through the guard) when it goes.
  auto easy = curl::Easy::New();
  if (!easy) return Fail(easy.error());

  for (Status s : {easy->Set(CURLOPT_URL, url.c_str()),
                   easy->Set(CURLOPT_PROTOCOLS_STR, "smtp"),
                   easy->Set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY)),
                   easy->Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
                   easy->Set(CURLOPT_MAIL_FROM, from.Address.c_str()),
                   easy->Set(CURLOPT_MAIL_RCPT, rcpt.get()),
                   easy->Set(CURLOPT_UPLOAD, 1L),
                   easy->Set(CURLOPT_READFUNCTION, &readUpload),
                   easy->Set(CURLOPT_READDATA, &upload),
                   easy->Set(CURLOPT_VERBOSE, 1L),
                   easy->Set(CURLOPT_DEBUGFUNCTION, &DialogueGuard::OnDebug),
                   easy->Set(CURLOPT_DEBUGDATA, &guard),
                   easy->Set(CURLOPT_SOCKOPTFUNCTION, &DialogueGuard::OnSocket),
                   easy->Set(CURLOPT_SOCKOPTDATA, &guard),
                   easy->Set(CURLOPT_CLOSESOCKETFUNCTION, &DialogueGuard::OnClose),
                   easy->Set(CURLOPT_CLOSESOCKETDATA, &guard)}) {
    if (!s) return s;
  }
  if (credentials) {
    for (Status s : {easy->Set(CURLOPT_USERNAME, cfg_.User.c_str()),
                     easy->Set(CURLOPT_PASSWORD, cfg_.Password.c_str())}) {
      if (!s) return s;
    }
  }
  curl::CallOptions call{.timeout = opts_.Timeout, .stop = std::move(stop), .caFile = opts_.CAFile};
  if (cfg_.TLS) call.connectTimeout = kCarefulConnectTimeout;
  Status sent = easy->Perform(call);
  if (!guard.Refusal().empty()) return Fail(guard.Refusal());
  return sent;
}

}  // namespace quorvan::mail
