/*
 * Tests mail message construction and SMTP delivery. The first tests call the pure helpers and the
 * checks SMTP makes before opening any connection. SMTPPeerTest then starts a peer process for
 * each case on a loopback port, with a self-signed certificate made in SetUp, and lets SMTP send
 * kMessage to it. It then reads the JSON lines the peer wrote about sign-ins and received
 * messages. Each peer run gets its own events file and is stopped before the next one starts, so a
 * case sees only its own traffic.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mail.hpp"
#include "testing/process.hpp"

namespace quorvan::mail {
namespace {

using quorvan::testing::Process;
using quorvan::testing::ReadFile;
using quorvan::testing::ScratchDir;

TEST(SMTPMessage, Layout) {
  // 2026-12-16 17:59:12 UTC, a Wednesday.
  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1797443952));
  // A fixed date and Message-ID make the whole message comparable. CR and LF are dropped from the
  // subject, so the "Bcc:" text stays inside Subject instead of starting a header line, and an
  // empty display name gives a bare From address.
  EXPECT_EQ(BuildMessage({"", "site@example.com"}, "ops@example.com",
                         "hello\r\nBcc: x@evil.test", "line one\n.dot line\r\n", date,
                         "<abc@example.com>"),
            "From: site@example.com\r\n"
            "To: ops@example.com\r\n"
            "Subject: helloBcc: x@evil.test\r\n"
            "Date: Wed, 16 Dec 2026 17:59:12 +0000\r\n"
            "Message-ID: <abc@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "bGluZSBvbmUNCi5kb3QgbGluZQ0K\r\n");
  // Every line of a long body stays within 76 characters, and only 7-bit bytes go out.
  const std::string persian(3000, 'x');
  const std::string m = BuildMessage({"", "a@b.c"}, "d@e.f", "پیام تماس",
                                     "سلام " + persian, date, "<1@b.c>");
  // Each segment ending in CRLF is measured; the base64 body is folded so that no segment exceeds
  // 76 characters.
  std::size_t start = 0;
  for (std::size_t end; (end = m.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 76u) << m.substr(start, end - start);
  }
  // Masking with 0x80 checks that every byte, headers included, is 7-bit.
  for (char c : m) ASSERT_EQ(static_cast<unsigned char>(c) & 0x80, 0) << m;
}

TEST(SMTPMessage, HeaderTextAndMailboxes) {
  struct Case {
    std::string text, want;
  };
  // Pure ASCII passes through with its line breaks removed. Any other text, or ASCII that could be
  // read as an encoded word, becomes "=?UTF-8?B?...?=" words of at most 45 bytes, joined by CRLF
  // and a space.
  const Case texts[] = {
      {"plain subject", "plain subject"},
      {"a\r\nBcc: b", "aBcc: b"},
      {"پیام", "=?UTF-8?B?2b7bjNin2YU=?="},
      // At most 45 bytes per word.
      {std::string(60, 'a') + "\xd8\xb3",
       "=?UTF-8?B?YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh?=\r\n =?UTF-8?B?YWFhYWFhYWFhYWFhYWFh2LM=?="},
      {"looks =?like?= a word", "=?UTF-8?B?bG9va3MgPT9saWtlPz0gYSB3b3Jk?="},
  };
  for (const Case& c : texts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeHeaderText(c.text), c.want);
  }
  // 30 two-byte letters: never a letter split over two words.
  std::string letters;
  for (int i = 0; i < 30; ++i) letters += "\xd8\xb3";
  const std::string words = EncodeHeaderText(letters);
  // Two-byte letters fit 22 to a 45-byte word (44 bytes, 60 base64 characters). The first fold
  // therefore comes after the 10-character prefix, the 60 characters and the 2-character "?=", at
  // position 72.
  EXPECT_EQ(words.find("\r\n "), std::string("=?UTF-8?B?").size() + 60 + 2);  // 22 letters

  struct MailboxCase {
    std::string text, name, address, header;
  };
  const auto date = std::chrono::system_clock::time_point{};
  // Surrounding spaces are trimmed, and a quoted display name keeps its comma and is quoted again
  // in the header. A non-ASCII name is written as an encoded word.
  const MailboxCase boxes[] = {
      {" portal@q.test ", "", "portal@q.test", "From: portal@q.test\r\n"},
      {"Quorvan <portal@q.test>", "Quorvan", "portal@q.test", "From: Quorvan <portal@q.test>\r\n"},
      {"\"Quorvan, Ops\" <portal@q.test>", "Quorvan, Ops", "portal@q.test",
       "From: \"Quorvan, Ops\" <portal@q.test>\r\n"},
      {"کوروان <portal@q.test>", "کوروان", "portal@q.test",
       "From: =?UTF-8?B?2qnZiNix2YjYp9mG?= <portal@q.test>\r\n"},
  };
  for (const MailboxCase& c : boxes) {
    SCOPED_TRACE(c.text);
    const Mailbox box = ParseMailbox(c.text);
    EXPECT_EQ(box.Name, c.name);
    EXPECT_EQ(box.Address, c.address);
    EXPECT_TRUE(BuildMessage(box, "x@y.z", "s", "b", date, "<i@q.test>").starts_with(c.header));
  }

  // The zero time point is the epoch, printed with its day name and a +0000 zone.
  EXPECT_EQ(FormatMailDate(date), "Thu, 01 Jan 1970 00:00:00 +0000");
  const std::string id = NewMessageID("Portal@Mail.Q.test");
  EXPECT_TRUE(id.starts_with("<") && id.ends_with("@Mail.Q.test>")) << id;
  // One angle bracket on each side, 32 generated characters, the "@" and the 11-character domain
  // give 46. The domain keeps the case of the address passed in.
  EXPECT_EQ(id.size(), 1 + 32 + 1 + 11 + 1);
  // Two calls give different IDs, and an argument without "@" falls back to localhost.
  EXPECT_NE(NewMessageID("a@b"), NewMessageID("a@b"));
  EXPECT_TRUE(NewMessageID("no-domain").ends_with("@localhost>"));
}

TEST(SMTPMessage, ServerAddress) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string want;
  };
  // A port of zero or below means 587, and an IPv6 literal is bracketed before the port.
  const Case cases[] = {
      {"mail.example.com", 0, "mail.example.com:587"},
      {"mail.example.com", -1, "mail.example.com:587"},
      {"mail.example.com", 2525, "mail.example.com:2525"},
      {"::1", 0, "[::1]:587"},
      {"127.0.0.1", 25, "127.0.0.1:25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    EXPECT_EQ(ServerAddress(c.host, c.port), c.want);
  }
}

TEST(SMTPMessage, RefusedBeforeAnyTraffic) {
  struct Case {
    const char* name;
    SMTPConfig cfg;
    std::string to;
    bool configured;
    std::string err;
  };
  // Port 1 on loopback has no server: reaching the network would give another error.
  const Case cases[] = {
      {"blank host", {.Host = "  ", .Port = 1, .From = "a@b.c"}, "x@y.z", false,
       "smtp not configured"},
      {"empty from", {.Host = "127.0.0.1", .Port = 1, .From = ""}, "x@y.z", false,
       "smtp not configured"},
      {"blank recipient", {.Host = "127.0.0.1", .Port = 1, .From = "a@b.c"}, " \t", true,
       "recipient required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMTP smtp(c.cfg);
    // A blank host or an empty From leaves SMTP unconfigured; a blank recipient passes Configured
    // but is still refused by Send.
    EXPECT_EQ(smtp.Configured(), c.configured);
    auto sent = smtp.Send({.To = c.to, .Subject = "s", .Body = "b"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), c.err);
  }
  // A default config counts as unconfigured too.
  SMTP none({});
  EXPECT_FALSE(none.Configured());
}

// One SMTP server (npm smtp-server) on a loopback port, with a self-signed certificate for
// 127.0.0.1 and localhost made for the test.
struct Peer {
  // STARTTLS can only be offered when this is true, since Start passes the key and certificate to
  // the peer only then.
  bool starttls = true;
  bool auth = true;
  std::string host = "127.0.0.1";
  nlohmann::json scripted = nullptr;  // a bare scripted dialogue instead of smtp-server
  std::vector<std::string> authMethods = {};  // empty: smtp-server's PLAIN and LOGIN
};

class SMTPPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate covers localhost and both loopback addresses the tests use, and the ASSERT
    // stops the test if it cannot be made.
    cert_ = dir_.File("cert.pem");
    key_ = dir_.File("key.pem");
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"
        " -keyout " + key_ + " -out " + cert_ + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Starts the server; returns its port.
  int Start(const Peer& p) {
    // started_ numbers each events file, so a case run after an earlier peer in the same test
    // reads only its own events.
    events_ = dir_.File("events-" + std::to_string(++started_) + ".jsonl");
    // The peer reads its settings as JSON from the SMTP_PEER variable, including the one account
    // the tests sign in with.
    nlohmann::json cfg = {{"host", p.host},
                          {"out", events_},
                          {"auth", p.auth},
                          {"users", {{"mailer", "s3cret"}}}};
    if (!p.scripted.is_null()) cfg["scripted"] = p.scripted;
    if (!p.authMethods.empty()) cfg["authMethods"] = p.authMethods;
    if (p.starttls) {
      cfg["key"] = key_;
      cfg["cert"] = cert_;
    }
    peer_ = std::make_unique<Process>(
        std::vector<std::string>{"node", QUORVAN_SOURCE_DIR "/tests/node/smtp_peer.js"},
        quorvan::testing::ProcessOptions{.env = {{"SMTP_PEER", cfg.dump()}}});
    // The peer's first output line is its port, which stoi turns into the return value; if nothing
    // arrives, the test is marked failed and 0 is returned.
    auto line = peer_->ReadLine();
    if (!line) {
      ADD_FAILURE() << "the SMTP peer did not start";
      return 0;
    }
    return std::stoi(*line);
  }

  std::vector<nlohmann::json> Events(const std::string& kind) {
    std::vector<nlohmann::json> out;
    // Each line of the events file is one JSON object, and only those whose "event" equals kind
    // are kept.
    std::istringstream in(ReadFile(events_));
    for (std::string line; std::getline(in, line);) {
      auto ev = nlohmann::json::parse(line);
      if (ev["event"] == kind) out.push_back(ev);
    }
    return out;
  }

  SMTPConfig Config(int port, const std::string& host = "127.0.0.1") {
    // The From value has surrounding spaces and a non-ASCII display name, so every sent message
    // exercises mailbox trimming and header encoding. TLS is on unless a case turns it off.
    return {.Host = host, .Port = port, .User = "mailer", .Password = "s3cret",
            .From = "  پرتال کوروان <portal@quorvan.test> ", .TLS = true};
  }
  // The peer's own certificate serves as the trusted CA file, so its self-signed certificate
  // verifies.
  SMTPOptions Trusting() { return {.CAFile = cert_, .Timeout = std::chrono::seconds(20)}; }

  ScratchDir dir_;
  std::string cert_, key_, events_;
  int started_ = 0;
  std::unique_ptr<Process> peer_;
};

// The recipient has spaces to trim, the subject a newline before "Bcc:", and the body a
// dot-leading line between CRLF breaks; ExpectReadAsSent checks how each one arrives.
const Message kMessage{
    .To = " ops@quorvan.test ",
    .Subject = "پیام تماس: hello\nBcc: victim@evil.test",
    .Body = "سلام، این یک پیام است.\r\n.a line that starts with a dot\r\nlast line",
};

// What a mail reader (mailparser) made of kMessage: every header a server wants, and the
// Persian subject and body decoded back to what was sent.
void ExpectReadAsSent(const nlohmann::json& msg) {
  const nlohmann::json& parsed = msg["parsed"];
  ASSERT_TRUE(parsed.is_object()) << msg.dump();
  ASSERT_FALSE(parsed.contains("error")) << parsed.dump();
  // The subject's newline is gone, so the Bcc text arrives as part of the subject and not as a
  // header.
  EXPECT_EQ(parsed["subject"], "پیام تماس: helloBcc: victim@evil.test");
  // The reader gives the body lines joined by LF, and the dot-leading line arrives with its single
  // dot.
  EXPECT_EQ(parsed["text"],
            "سلام، این یک پیام است.\n.a line that starts with a dot\nlast line");
  EXPECT_EQ(parsed["from"]["name"], "پرتال کوروان");
  EXPECT_EQ(parsed["from"]["address"], "portal@quorvan.test");
  for (const char* header : {"date", "message-id", "mime-version", "content-type",
                             "content-transfer-encoding"}) {
    EXPECT_NE(std::find(parsed["headerNames"].begin(), parsed["headerNames"].end(), header),
              parsed["headerNames"].end())
        << header;
  }
  EXPECT_TRUE(parsed["messageId"].get<std::string>().ends_with("@quorvan.test>"))
      << parsed["messageId"];
  EXPECT_EQ(parsed["transferEncoding"], "base64");
  EXPECT_EQ(parsed["contentType"]["value"], "text/plain");
  EXPECT_EQ(parsed["contentType"]["params"]["charset"], "UTF-8");
  // Nothing outside 7 bits crossed the wire.
  for (unsigned char c : msg["data"].get<std::string>()) ASSERT_LT(c, 0x80);
}

TEST_F(SMTPPeerTest, LoginOnlyServer) {
  // The peer offers STARTTLS by default, so with either TLS setting the LOGIN exchange is expected
  // inside TLS.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "careful path" : "plain path");
    const int port = Start({.authMethods = {"LOGIN"}});
    SMTPConfig cfg = Config(port);
    cfg.TLS = tls;
    auto sent = SMTP(cfg, Trusting()).Send(kMessage);
    ASSERT_TRUE(sent) << sent.error().Message();
    auto auths = Events("auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0]["method"], "LOGIN");
    EXPECT_EQ(auths[0]["secure"], true);
    auto msgs = Events("message");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["user"], "mailer");
    ExpectReadAsSent(msgs[0]);
    // Stop ends this peer before the next loop iteration starts a new one with a fresh events
    // file.
    peer_->Stop();
  }
}

TEST_F(SMTPPeerTest, DeliversOverSTARTTLSWithAuthOnBothPaths) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "careful path" : "plain path");
    const int port = Start({});
    SMTPConfig cfg = Config(port);
    cfg.TLS = tls;
    SMTP smtp(cfg, Trusting());
    ASSERT_TRUE(smtp.Configured());
    auto sent = smtp.Send(kMessage);
    ASSERT_TRUE(sent) << sent.error().Message();

    auto auths = Events("auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0]["secure"], true) << "credentials travel only inside TLS";
    auto msgs = Events("message");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["from"], "portal@quorvan.test");
    EXPECT_EQ(msgs[0]["to"], nlohmann::json::array({"ops@quorvan.test"}));
    EXPECT_EQ(msgs[0]["user"], "mailer");
    EXPECT_EQ(msgs[0]["secure"], true);
    // localhost is the name the client announces in its greeting.
    EXPECT_EQ(msgs[0]["helo"], "localhost");
    ExpectReadAsSent(msgs[0]);
    peer_->Stop();
  }
}

TEST_F(SMTPPeerTest, ServerWithoutAuth) {
  struct Case {
    const char* name;
    bool starttls;
    bool tls;
    bool delivered;
    std::string err;
  };
  // With TLS on and no AUTH offered, the message goes out without credentials, and over TLS only
  // when STARTTLS is offered. With TLS off, credentials are configured but cannot be used, so Send
  // fails before delivery.
  const Case cases[] = {
      {"careful path, neither STARTTLS nor AUTH: sent plain, no credentials", false, true, true,
       ""},
      {"careful path, STARTTLS without AUTH: sent without credentials", true, true, true, ""},
      {"plain path, credentials and no AUTH: refused", true, false, false,
       "smtp: server doesn't support AUTH"},
      {"plain path, no STARTTLS and no AUTH: refused", false, false, false,
       "smtp: server doesn't support AUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = Start({.starttls = c.starttls, .auth = false});
    SMTPConfig cfg = Config(port);
    cfg.TLS = c.tls;
    auto sent = SMTP(cfg, Trusting()).Send(kMessage);
    EXPECT_TRUE(Events("auth").empty());
    if (c.delivered) {
      ASSERT_TRUE(sent) << sent.error().Message();
      auto msgs = Events("message");
      ASSERT_EQ(msgs.size(), 1u);
      // No user means the peer saw no sign-in, and secure matches whether STARTTLS was offered.
      EXPECT_EQ(msgs[0]["user"], nullptr);
      EXPECT_EQ(msgs[0]["secure"], c.starttls);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Message(), c.err);
      EXPECT_TRUE(Events("message").empty()) << "nothing is delivered";
    }
    peer_->Stop();
  }
}

TEST_F(SMTPPeerTest, CredentialsNeverCrossAPlainConnectionToAnotherHost) {
  // 127.0.0.2 is loopback but not a localhost name: AUTH without TLS must not happen.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "careful path" : "plain path");
    // The peer listens on the second loopback address with AUTH but no STARTTLS, so the only way
    // to sign in would be over plain text.
    const int port = Start({.starttls = false, .auth = true, .host = "127.0.0.2"});
    SMTPConfig cfg = Config(port, "127.0.0.2");
    cfg.TLS = tls;
    auto sent = SMTP(cfg, Trusting()).Send(kMessage);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "unencrypted connection");
    EXPECT_TRUE(Events("auth").empty());
    EXPECT_TRUE(Events("message").empty());
    peer_->Stop();
  }
  // To a localhost name, plain AUTH is allowed.
  const int port = Start({.starttls = false, .auth = true});
  // Config's default TLS setting is used; to the localhost address, sign-in over the plain
  // connection goes through.
  auto sent = SMTP(Config(port), Trusting()).Send(kMessage);
  ASSERT_TRUE(sent) << sent.error().Message();
  ASSERT_EQ(Events("message").size(), 1u);
  EXPECT_EQ(Events("message")[0]["user"], "mailer");
}

TEST_F(SMTPPeerTest, RepliesSMTPServerNeverGives) {
  struct Case {
    const char* name;
    nlohmann::json script;
    bool tls;
    std::string err;  // empty: delivered without authentication
  };
  // The script advertises STARTTLS and then refuses it, and the error carries the peer's reply
  // with either TLS setting.
  const nlohmann::json refused_upgrade = {
      {"ehlo", {"250-scripted", "250-STARTTLS", "250 AUTH PLAIN"}},
      {"starttls", "454 4.7.0 TLS not available"}};
  // A rejected EHLO leaves neither STARTTLS nor AUTH. With TLS on, the message is sent without
  // credentials; with TLS off, Send fails for lack of AUTH.
  const nlohmann::json helo_only = {{"ehlo", {"502 5.5.1 EHLO not supported"}},
                                    {"starttls", "502 no"}};
  const Case cases[] = {
      {"refused STARTTLS, careful path", refused_upgrade, true,
       "smtp: STARTTLS refused: 454 4.7.0 TLS not available"},
      {"refused STARTTLS, plain path", refused_upgrade, false,
       "smtp: STARTTLS refused: 454 4.7.0 TLS not available"},
      {"HELO only, plain path", helo_only, false, "smtp: server doesn't support AUTH"},
      {"HELO only, careful path", helo_only, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // starttls is false, so no key or certificate is passed and the script alone decides what the
    // peer answers.
    const int port = Start({.starttls = false, .scripted = c.script});
    SMTPConfig cfg = Config(port);
    cfg.TLS = c.tls;
    auto sent = SMTP(cfg, Trusting()).Send(kMessage);
    EXPECT_TRUE(Events("auth").empty()) << "no credentials were sent";
    if (c.err.empty()) {
      ASSERT_TRUE(sent) << sent.error().Message();
      EXPECT_EQ(Events("message").size(), 1u);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().Message(), c.err);
      EXPECT_TRUE(Events("message").empty());
    }
    peer_->Stop();
  }
}

TEST_F(SMTPPeerTest, Failures) {
  struct Case {
    const char* name;
    std::string password;
    bool trust;
  };
  const Case cases[] = {
      {"wrong password", "wrong", true},
      {"certificate not trusted", "s3cret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = Start({});
    SMTPConfig cfg = Config(port);
    cfg.Password = c.password;
    SMTPOptions opts = Trusting();
    // The CA path points at a file the test never creates, in place of the peer's certificate.
    if (!c.trust) opts.CAFile = dir_.File("nothing-trusted.pem");
    auto sent = SMTP(cfg, opts).Send(kMessage);
    ASSERT_FALSE(sent);
    // Either cause only has to produce a non-empty error.
    EXPECT_FALSE(sent.error().Message().empty());
    EXPECT_TRUE(Events("message").empty());
    peer_->Stop();
  }
}

TEST_F(SMTPPeerTest, StopAbortsTheSend) {
  const int port = Start({});
  std::stop_source stop;
  // Stop is requested before Send starts, so the token is already set; Send returns kCanceled and
  // nothing is delivered.
  stop.request_stop();
  auto sent = SMTP(Config(port), Trusting()).Send(kMessage, stop.get_token());
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrorKind::kCanceled)) << sent.error().Message();
  EXPECT_TRUE(Events("message").empty());
}

}  // namespace
}  // namespace quorvan::mail
