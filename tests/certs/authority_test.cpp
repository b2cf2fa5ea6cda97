#include "certs/authority.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "certs/cert_command.hpp"
#include "certs/openssl.hpp"
#include "certs/temp_dir.hpp"

namespace quorvan::certs {
namespace {

using quorvan::testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

X509Ptr readCert(const std::string& path) {
  auto der = FirstPEMBlock(slurp(path));
  EXPECT_TRUE(der.has_value()) << path;
  auto cert = ParseCertificateDER(der.value_or(""));
  EXPECT_TRUE(cert.has_value()) << path;
  return cert ? std::move(*cert) : nullptr;
}

std::string pemType(const std::string& path) {
  const std::string text = slurp(path);
  const auto begin = text.find("-----BEGIN ");
  const auto end = text.find("-----", begin + 11);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return text.substr(begin + 11, end - begin - 11);
}

// OpenSSL's own chain verification against `ca`, for a purpose and optionally a host name
// or an IP address, exactly as a TLS peer would check it.
struct Check {
  int purpose = X509_PURPOSE_SSL_SERVER;
  std::string host;
  std::string ip;
};
bool verifies(X509* leaf, X509* ca, const Check& check) {
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca);
  std::unique_ptr<X509_STORE_CTX, OpenSSLDeleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, check.purpose);
  if (!check.host.empty()) {
    X509_VERIFY_PARAM_set1_host(param, check.host.c_str(), 0);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  if (!check.ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, check.ip.c_str());
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

class AuthorityTest : public ::testing::Test {
 protected:
  Status Ensure() {
    return EnsureMTLSMaterials(caCert, caKey, serverCert, serverKey, "example.test");
  }
  TempDir dir_;
  // Nested directories that do not exist yet: Ensure creates them.
  std::string caCert = dir_.Path("data/ca/ca.crt");
  std::string caKey = dir_.Path("data/ca/ca.key");
  std::string serverCert = dir_.Path("data/server.crt");
  std::string serverKey = dir_.Path("data/server.key");
};

TEST_F(AuthorityTest, ServerCertificateNames) {
  ASSERT_TRUE(Ensure());
  auto ca = readCert(caCert);
  auto server = readCert(serverCert);
  ASSERT_TRUE(ca && server);

  struct Case {
    Check check;
    bool ok;
  };
  const Case cases[] = {
      {{X509_PURPOSE_SSL_SERVER, "example.test", ""}, true},
      {{X509_PURPOSE_SSL_SERVER, "demo.example.test", ""}, true},
      {{X509_PURPOSE_SSL_SERVER, "tunnel.example.test", ""}, true},
      {{X509_PURPOSE_SSL_SERVER, "localhost", ""}, true},
      {{X509_PURPOSE_SSL_SERVER, "", "127.0.0.1"}, true},
      {{X509_PURPOSE_SSL_SERVER, "a.b.example.test", ""}, false},
      {{X509_PURPOSE_SSL_SERVER, "other.test", ""}, false},
      {{X509_PURPOSE_SSL_SERVER, "", "127.0.0.2"}, false},
      {{X509_PURPOSE_SSL_CLIENT, "example.test", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check.host + c.check.ip + " purpose " + std::to_string(c.check.purpose));
    EXPECT_EQ(verifies(server.get(), ca.get(), c.check), c.ok);
  }
  // The authority is self-signed with serial 1; the server certificate has serial 2.
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(ca.get())), 1);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(server.get())), 2);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(server.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "tunnel.example.test");
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_organizationName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Quorvan");
}

TEST_F(AuthorityTest, FilesFormatsAndModes) {
  const mode_t old = ::umask(022);
  ASSERT_TRUE(Ensure());
  ::umask(old);
  struct Case {
    std::string path;
    std::string type;
    mode_t mode;
  };
  const Case cases[] = {
      {caCert, "CERTIFICATE", 0644},
      {caKey, "EC PRIVATE KEY", 0600},
      {serverCert, "CERTIFICATE", 0644},
      {serverKey, "EC PRIVATE KEY", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(pemType(c.path), c.type);
  }
  // The keys are SEC 1 EC keys on P-256 that belong to their certificates.
  auto key = ParseECPrivateKeyDER(*FirstPEMBlock(slurp(serverKey)));
  ASSERT_TRUE(key);
  char group[64] = {};
  EVP_PKEY_get_group_name(key->get(), group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(readCert(serverCert).get(), key->get()), 1);
  EXPECT_EQ(X509_get_signature_nid(readCert(serverCert).get()), NID_ecdsa_with_SHA256);
}

TEST_F(AuthorityTest, ExistingFilesOfAnyContentAreKept) {
  for (const auto* p : {&caCert, &caKey, &serverCert, &serverKey}) {
    std::filesystem::create_directories(std::filesystem::path(*p).parent_path());
    std::ofstream(*p) << "not a certificate: " << *p;
  }
  ASSERT_TRUE(Ensure());
  for (const auto* p : {&caCert, &caKey, &serverCert, &serverKey}) {
    EXPECT_EQ(slurp(*p), "not a certificate: " + *p);
  }
}

TEST_F(AuthorityTest, AnyMissingFileRegeneratesAllFour) {
  ASSERT_TRUE(Ensure());
  const std::string before[] = {slurp(caCert), slurp(caKey), slurp(serverCert), slurp(serverKey)};
  // An existing file keeps its mode even though its content is replaced.
  ASSERT_EQ(::chmod(caKey.c_str(), 0640), 0);
  std::filesystem::remove(serverKey);
  ASSERT_TRUE(Ensure());
  const std::string after[] = {slurp(caCert), slurp(caKey), slurp(serverCert), slurp(serverKey)};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(before[i], after[i]);
  }
  auto ca = readCert(caCert);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(ca.get())), 1);
  EXPECT_TRUE(
      verifies(readCert(serverCert).get(), ca.get(), {X509_PURPOSE_SSL_SERVER, "localhost", ""}));
  struct stat st {};
  ASSERT_EQ(::stat(caKey.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AuthorityTest, ClientCertificates) {
  ASSERT_TRUE(Ensure());
  const std::string crt1 = dir_.Path("clients/laptop.crt");
  const std::string key1 = dir_.Path("clients/laptop.key");
  const std::string crt2 = dir_.Path("clients/phone.crt");
  const std::string key2 = dir_.Path("clients/phone.key");
  ASSERT_TRUE(IssueClientCert(caCert, caKey, crt1, key1, "laptop"));
  ASSERT_TRUE(IssueClientCert(caCert, caKey, crt2, key2, "phone"));
  auto ca = readCert(caCert);
  auto c1 = readCert(crt1);
  auto c2 = readCert(crt2);
  ASSERT_TRUE(c1 && c2);
  EXPECT_TRUE(verifies(c1.get(), ca.get(), {X509_PURPOSE_SSL_CLIENT, "", ""}));
  EXPECT_FALSE(verifies(c1.get(), ca.get(), {X509_PURPOSE_SSL_SERVER, "", ""}));
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(c1.get()), X509_get0_serialNumber(c2.get())),
            0);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c1.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "laptop");
  struct stat st {};
  ASSERT_EQ(::stat(key1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A certificate of another authority does not verify against this one.
  TempDir other;
  ASSERT_TRUE(EnsureMTLSMaterials(other.Path("ca.crt"), other.Path("ca.key"), other.Path("s.crt"),
                                  other.Path("s.key"), "example.test"));
  EXPECT_FALSE(
      verifies(c1.get(), readCert(other.Path("ca.crt")).get(), {X509_PURPOSE_SSL_CLIENT, "", ""}));
}

TEST_F(AuthorityTest, IssueFailures) {
  ASSERT_TRUE(Ensure());
  std::ofstream(dir_.Path("garbage.key"))
      << "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  std::ofstream(dir_.Path("empty.crt")) << "no pem here";
  struct Case {
    std::string name, caCert, caKey, wantPrefix;
  };
  const Case cases[] = {
      {"missing CA", dir_.Path("nope.crt"), caKey,
       "open " + dir_.Path("nope.crt") + ": no such file"},
      {"garbage key", caCert, dir_.Path("garbage.key"), "parse CA key: "},
      {"no PEM block", dir_.Path("empty.crt"), caKey,
       "no PEM data found in " + dir_.Path("empty.crt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s =
        IssueClientCert(c.caCert, c.caKey, dir_.Path("out/x.crt"), dir_.Path("out/x.key"), "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().rfind(c.wantPrefix, 0), 0u) << s.error().Message();
  }
}

TEST_F(AuthorityTest, CertCommandPrintsThePaths) {
  std::ostringstream out;
  CertCommandArgs args{caCert,           caKey,      serverCert, serverKey, "example.test",
                       dir_.Path("out"), "my-laptop"};
  ASSERT_TRUE(RunCertCommand(args, out));
  const std::string crt = dir_.Path("out") + "/my-laptop.crt";
  const std::string key = dir_.Path("out") + "/my-laptop.key";
  EXPECT_EQ(out.str(),
            "client certificate issued:\n  " + crt + "\n  " + key + "\n  CA: " + caCert + "\n");
  EXPECT_TRUE(
      verifies(readCert(crt).get(), readCert(caCert).get(), {X509_PURPOSE_SSL_CLIENT, "", ""}));
}

}  // namespace
}  // namespace quorvan::certs
