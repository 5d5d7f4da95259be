#include "internal/apiconfig/apiconfig.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "testing/testutil/testutil.h"

namespace apiconfig {
namespace {

Config MustGenerate(const std::string& listen) {
  auto c = Generate(listen);
  EXPECT_TRUE(c.ok()) << c.error().ToString();
  return *c;
}

// The certificate of `c` with a validity period long past, signed again.
std::string Expired(const Config& c) {
  BIO* cb = BIO_new_mem_buf(c.Certificate.data(), static_cast<int>(c.Certificate.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(c.PrivateKey.data(), static_cast<int>(c.PrivateKey.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  EXPECT_TRUE(x != nullptr && k != nullptr);
  ASN1_TIME_set(X509_getm_notBefore(x), 1577836800);  // 2020-01-01
  ASN1_TIME_set(X509_getm_notAfter(x), 1580515200);   // 2020-02-01
  EXPECT_GT(X509_sign(x, k, EVP_sha256()), 0);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  BIO_free(cb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(k);
  return pem;
}

std::string WriteConfig(const testutil::TempDir& dir, const std::string& text, mode_t mode = 0600) {
  std::string path = dir.Join("config/api.json");
  testutil::WriteFile(path, text);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(InitializeTest, CreatesOnceAndNeverRewrites) {
  testutil::TempDir dir;
  std::string path = dir.Join("config/api.json");
  auto first = Initialize(base::Context::Background(), path);
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  EXPECT_EQ("127.0.0.1:9091", first->Listen);
  EXPECT_EQ(64u, first->Secret.size());
  EXPECT_EQ(base::ToLowerASCII(first->Secret), first->Secret);

  std::string text = testutil::ReadFile(path);
  EXPECT_EQ(Encode(*first), text);
  EXPECT_EQ('\n', text.back());
  EXPECT_EQ(std::string::npos, text.substr(0, text.size() - 1).find('\n'));
  auto parsed = base::json::Parse(text);
  ASSERT_TRUE(parsed.ok());
  std::vector<std::string> keys;
  for (const auto& m : parsed->object()) keys.push_back(m.key);
  EXPECT_EQ((std::vector<std::string>{"listen", "secret", "certificate", "private_key"}), keys);
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(dir.Join("config").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_TRUE(testutil::Exists(path + ".lock"));

  auto second = Initialize(base::Context::Background(), path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(text, testutil::ReadFile(path));
  EXPECT_TRUE(Load(path).ok());
}

TEST(InitializeTest, ExistingInvalidFileIsLeftAlone) {
  testutil::TempDir dir;
  std::string path = WriteConfig(dir, "{\"listen\":\"x\"}\n");
  auto c = Initialize(base::Context::Background(), path);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(kListenInvalid, c.error().ToString());
  EXPECT_EQ("{\"listen\":\"x\"}\n", testutil::ReadFile(path));
}

TEST(InitializeTest, TwoRacingProcessesMakeOneFile) {
  testutil::TempDir dir;
  std::string path = dir.Join("config/api.json");
  std::vector<pid_t> kids;
  for (int i = 0; i < 2; i++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto c = Initialize(base::Context::Background(), path);
      if (!c.ok()) _exit(1);
      testutil::WriteFile(dir.Join("seen" + std::to_string(i)), c->Secret);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Secret, testutil::ReadFile(dir.Join("seen0")));
  EXPECT_EQ(loaded->Secret, testutil::ReadFile(dir.Join("seen1")));
  auto listing = testutil::Run({"/bin/ls", "-A", dir.Join("config")});
  EXPECT_EQ("api.json\napi.json.lock\n", listing.out);  // no temporary file left
}

TEST(InitializeTest, ContextEndsWhileLockIsHeld) {
  testutil::TempDir dir;
  std::string path = dir.Join("config/api.json");
  testutil::WriteFile(path + ".lock", "");
  // flock(1) holds the lock from another process for a while.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("flock", "flock", (path + ".lock").c_str(), "sleep", "3", nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto c = Initialize(ctx, path);
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(base::kCodeDeadlineExceeded)) << c.error().ToString();
  EXPECT_FALSE(testutil::Exists(path));
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(CertificateTest, ReadBackWithOpenSSL) {
  testutil::TempDir dir;
  Config c = MustGenerate("127.0.0.1:9091");
  testutil::WriteFile(dir.Join("cert.pem"), c.Certificate);
  auto text =
      testutil::Run({"/usr/bin/openssl", "x509", "-in", dir.Join("cert.pem"), "-noout", "-text"});
  ASSERT_EQ(0, text.status) << text.err;
  for (const char* want :
       {"Subject: CN = Travolen local management", "Issuer: CN = Travolen local management",
        "ASN1 OID: prime256v1", "Signature Algorithm: ecdsa-with-SHA256",
        "X509v3 Key Usage: critical", "Digital Signature", "TLS Web Server Authentication",
        "X509v3 Basic Constraints: critical", "CA:FALSE",
        "IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"}) {
    EXPECT_NE(std::string::npos, text.out.find(want)) << want << "\n" << text.out;
  }
  EXPECT_EQ(std::string::npos, text.out.find("DNS:"));
  EXPECT_EQ(std::string::npos, text.out.find("Certificate Sign"));

  auto dates = testutil::Run({"/usr/bin/openssl", "x509", "-in", dir.Join("cert.pem"), "-noout",
                              "-startdate", "-enddate", "-dateopt", "iso_8601"});
  ASSERT_EQ(0, dates.status) << dates.err;
  time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  EXPECT_NE(std::string::npos, dates.out.find("notAfter=" + std::to_string(tm.tm_year + 1900 + 10)))
      << dates.out;

  testutil::WriteFile(dir.Join("key.pem"), c.PrivateKey);
  EXPECT_EQ(0u, c.PrivateKey.rfind("-----BEGIN PRIVATE KEY-----\n", 0));
  auto key =
      testutil::Run({"/usr/bin/openssl", "pkey", "-in", dir.Join("key.pem"), "-noout", "-text"});
  EXPECT_NE(std::string::npos, key.out.find("prime256v1")) << key.out << key.err;

  auto sha = testutil::Run(
      {"/bin/sh", "-c", "openssl x509 -in " + dir.Join("cert.pem") + " -outform DER | sha256sum"});
  EXPECT_EQ(c.connection().CertificateSHA256, sha.out.substr(0, 64));
  EXPECT_EQ("https://127.0.0.1:9091", c.connection().Address);
  EXPECT_EQ(c.Secret, c.connection().Secret);

  Config v6 = MustGenerate("[::1]:9091");
  EXPECT_TRUE(v6.Validate().ok());
  EXPECT_NE(MustGenerate("127.0.0.1:9091").Secret, c.Secret);
}

TEST(ConnectionTest, NoPEMBlockGivesEmptyDigest) {
  Config c = MustGenerate("127.0.0.1:9091");
  c.Certificate = "not a certificate";
  EXPECT_EQ("", c.connection().CertificateSHA256);
  EXPECT_EQ(R"({"address":"https://127.0.0.1:9091","secret":")" + c.Secret +
                R"(","certificate_sha256":""})",
            base::json::Write(ToJSON(c.connection())));
}

TEST(ValidateTest, ChecksInOrder) {
  Config good = MustGenerate("127.0.0.1:9091");
  Config other = MustGenerate("127.0.0.1:9091");
  Config v6 = MustGenerate("[::1]:9091");
  std::string expired_cert = Expired(good);
  // The same key signed by another key: a pair, but not self-signed.
  std::string foreign_signed;
  {
    testutil::TempDir dir;
    testutil::WriteFile(dir.Join("k.pem"), good.PrivateKey);
    testutil::WriteFile(dir.Join("ca.pem"), other.Certificate);
    testutil::WriteFile(dir.Join("cakey.pem"), other.PrivateKey);
    testutil::WriteFile(dir.Join("ext"), "subjectAltName=IP:127.0.0.1\n");
    auto csr = testutil::Run({"/usr/bin/openssl", "req", "-new", "-key", dir.Join("k.pem"), "-subj",
                              "/CN=x", "-out", dir.Join("r.csr")});
    ASSERT_EQ(0, csr.status) << csr.err;
    auto r = testutil::Run({"/usr/bin/openssl", "x509", "-req", "-in", dir.Join("r.csr"), "-CA",
                            dir.Join("ca.pem"), "-CAkey", dir.Join("cakey.pem"), "-extfile",
                            dir.Join("ext"), "-days", "2"});
    ASSERT_EQ(0, r.status) << r.err;
    foreign_signed = r.out;
  }
  auto with = [&](auto change) {
    Config c = good;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    Config config;
    std::string_view want;  // "" for success
  } cases[] = {
      {"generated", good, ""},
      {"ipv6 loopback", v6, ""},
      {"upper-case secret", with([](Config& c) {
         c.Secret = base::ToLowerASCII(c.Secret);
         for (char& x : c.Secret) x = static_cast<char>(toupper(x));
       }),
       ""},
      {"expired self-signed", with([&](Config& c) { c.Certificate = expired_cert; }), ""},
      {"any address", with([](Config& c) { c.Listen = "0.0.0.0:9091"; }), kListenInvalid},
      {"host name", with([](Config& c) { c.Listen = "localhost:9091"; }), kListenInvalid},
      {"port zero", with([](Config& c) { c.Listen = "127.0.0.1:0"; }), kListenInvalid},
      {"no port", with([](Config& c) { c.Listen = "127.0.0.1"; }), kListenInvalid},
      {"ipv6 without brackets", with([](Config& c) { c.Listen = "::1:9091"; }), kListenInvalid},
      {"not loopback and bad secret", with([](Config& c) {
         c.Listen = "10.0.0.1:9091";
         c.Secret = "x";
       }),
       kListenInvalid},
      {"62 digits", with([](Config& c) { c.Secret.resize(62); }), kSecretInvalid},
      {"66 digits", with([](Config& c) { c.Secret += "ab"; }), kSecretInvalid},
      {"not hex", with([](Config& c) { c.Secret[0] = 'g'; }), kSecretInvalid},
      {"two certificates", with([&](Config& c) { c.Certificate += other.Certificate; }),
       kKeyPairInvalid},
      {"other key", with([&](Config& c) { c.PrivateKey = other.PrivateKey; }), kKeyPairInvalid},
      {"no certificate", with([](Config& c) { c.Certificate = ""; }), kKeyPairInvalid},
      {"other listen IP", with([](Config& c) { c.Listen = "127.0.0.2:9091"; }),
       kCertificateAddress},
      {"mapped IPv4 listen", with([](Config& c) { c.Listen = "[::ffff:127.0.0.1]:9091"; }), ""},
      {"signed by another key", with([&](Config& c) { c.Certificate = foreign_signed; }),
       kNotSelfSigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = c.config.Validate();
    EXPECT_EQ(c.want, e.ToString());
    EXPECT_TRUE(e.code().empty());
  }
}

TEST(LoadTest, FileRulesInOrder) {
  Config good = MustGenerate("127.0.0.1:9091");
  std::string text = Encode(good);
  std::string missing_member = base::json::Write(base::json::Value::Object{
      {"listen", good.Listen}, {"secret", good.Secret}, {"certificate", good.Certificate}});
  std::string capital = text;
  capital.replace(capital.find("\"listen\""), 8, "\"Listen\"");
  std::string extra = text.substr(0, text.size() - 2) + ",\"x\":\"\"}\n";
  std::string twice = text.substr(0, text.size() - 2) + ",\"listen\":\"127.0.0.1:9091\"}\n";
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"created", text, 0600, ""},
      {"read-only for the owner", text, 0400, ""},
      {"indented", base::json::Write(base::json::Parse(text).value(), {.indent = true}), 0600, ""},
      {"group readable", text, 0640, std::string(kNotPrivateFile)},
      {"other readable", text, 0604, std::string(kNotPrivateFile)},
      {"capital key", capital, 0600, std::string(kFormatInvalid)},
      {"extra member", extra, 0600, std::string(kFormatInvalid)},
      {"member twice", twice, 0600, std::string(kFormatInvalid)},
      {"array", "[]", 0600, std::string(kFormatInvalid)},
      {"two values", text + "{}", 0600, std::string(kFormatInvalid)},
      {"number for text", R"({"listen":1})", 0600, std::string(kFormatInvalid)},
      {"missing member validates", missing_member, 0600, std::string(kKeyPairInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    std::string path = WriteConfig(dir, c.text, c.mode);
    auto loaded = Load(path);
    if (c.want.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().ToString();
      EXPECT_EQ(good, *loaded);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(c.want, loaded.error().ToString());
      EXPECT_EQ(std::string::npos, loaded.error().ToString().find(good.Secret));
    }
  }
}

TEST(LoadTest, LinksDirectoriesAndMissingFiles) {
  testutil::TempDir dir;
  Config good = MustGenerate("127.0.0.1:9091");
  std::string path = WriteConfig(dir, Encode(good));
  ASSERT_EQ(0, ::symlink(path.c_str(), dir.Join("link.json").c_str()));
  auto linked = Load(dir.Join("link.json"));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(kNotPrivateFile, linked.error().ToString());

  ASSERT_EQ(0, ::mkdir(dir.Join("d.json").c_str(), 0700));
  auto directory = Load(dir.Join("d.json"));
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(kNotPrivateFile, directory.error().ToString());

  auto missing = Load(dir.Join("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("读取 API 配置失败: lstat " + dir.Join("none.json") + ": no such file or directory",
            missing.error().ToString());
  EXPECT_TRUE(missing.error().Is("os.not_found"));
}

TEST(TLSTest, ServerContextNeedsAValidConfig) {
  Config good = MustGenerate("127.0.0.1:9091");
  auto ok = good.ServerTLS();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ok->get()));
  Config bad = good;
  bad.Secret = "";
  auto refused = bad.ServerTLS();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kSecretInvalid, refused.error().ToString());
  EXPECT_NE(nullptr, good.ClientTLS());
}

// The TLS 1.3 suite the server context settles on with a client that offers
// `offered` (in its order of preference), over an in-memory pair of BIOs.
std::string NegotiatedSuite(SSL_CTX* server_ctx, const char* offered) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(client_ctx, offered);
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO* to_server = nullptr;
  BIO* to_client = nullptr;
  BIO_new_bio_pair(&to_server, 0, &to_client, 0);
  SSL_set_bio(client, to_server, to_server);
  SSL_set_bio(server, to_client, to_client);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  std::string suite;
  for (int i = 0; i < 10; i++) {
    int c = SSL_do_handshake(client);
    int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) {
      suite = SSL_CIPHER_get_name(SSL_get_current_cipher(server));
      break;
    }
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return suite;
}

TEST(TLSTest, ServerPicksTheCheaperSuiteUnlessTheClientPutsChaChaFirst) {
  auto ctx = MustGenerate("127.0.0.1:9091").ServerTLS();
  ASSERT_TRUE(ctx.ok());
  struct Case {
    const char* offered;
    const char* picked;
  } cases[] = {
      // OpenSSL's own client order: AES-256 first.
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
       "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256"},
      // A client without AES instructions.
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      // What a client offers alone is taken.
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.picked, NegotiatedSuite(ctx->get(), c.offered)) << c.offered;
  }
}

}  // namespace
}  // namespace apiconfig
