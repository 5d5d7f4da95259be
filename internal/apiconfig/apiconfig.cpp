#include "internal/apiconfig/apiconfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/processlock/processlock.h"

namespace apiconfig {
namespace {

constexpr char kCommonName[] = "Travolen local management";

base::Error Fixed(std::string_view text) { return base::Error::New(std::string(text)); }

std::string Hex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A listen address taken apart: the IP in its shortest form (an IPv4-mapped
// IPv6 address as IPv4) and the port.
struct IPPort {
  std::string ip;  // text form, as certificates and name checks want it
  bool v4 = false;
  unsigned char bytes[16] = {};
  unsigned port = 0;
};

std::optional<IPPort> ParseIPPort(std::string_view listen) {
  std::string_view host, port;
  if (!listen.empty() && listen[0] == '[') {
    size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return std::nullopt;
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets only for IPv6
  } else {
    size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return std::nullopt;
  IPPort out;
  out.port = p;
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), out.bytes) == 1) {
    out.v4 = true;
  } else if (inet_pton(AF_INET6, h.c_str(), out.bytes) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, out.bytes)) {
      std::copy(out.bytes + 12, out.bytes + 16, out.bytes);
      out.v4 = true;
    }
  } else {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(out.v4 ? AF_INET : AF_INET6, out.bytes, text, sizeof text);
  out.ip = text;
  return out;
}

bool IsLoopback(const IPPort& a) {
  if (a.v4) return a.bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(kOne, kOne + 16, a.bytes);
}

struct PEMBlock {
  std::string type;
  std::string bytes;
};

// Every PEM block of `text` in order, of any type; text between blocks is
// skipped.
std::vector<PEMBlock> PEMBlocks(std::string_view text) {
  std::vector<PEMBlock> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

X509Ptr ParseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  ERR_clear_error();
  return X509Ptr(x);
}

// The one certificate of the text and its key, when they form a pair.
struct Pair {
  X509Ptr cert;
  KeyPtr key;
};

std::optional<Pair> KeyPair(const Config& c) {
  std::vector<std::string> certs;
  for (PEMBlock& b : PEMBlocks(c.Certificate)) {
    if (b.type == "CERTIFICATE") certs.push_back(std::move(b.bytes));
  }
  if (certs.size() != 1) return std::nullopt;
  Pair p{ParseDER(certs[0]), nullptr};
  if (!p.cert) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(c.PrivateKey.data(), static_cast<int>(c.PrivateKey.size()));
  if (bio == nullptr) return std::nullopt;
  p.key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  bool ok = p.key != nullptr && X509_check_private_key(p.cert.get(), p.key.get()) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return p;
}

std::string ToPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

base::Result<std::string> KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // PKCS#8, unencrypted: the standard "PRIVATE KEY" block.
  if (PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(b);
    ERR_clear_error();
    return base::Error::New("encode private key: openssl failure");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

base::Error Extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
    X509_EXTENSION_free(ext);
    ERR_clear_error();
    return base::Error::New("create certificate: extension " + value);
  }
  X509_EXTENSION_free(ext);
  return {};
}

base::Result<std::string> RandomHex(size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return base::Error::New("read random bytes: openssl failure");
  }
  return Hex(b.data(), n);
}

struct PinData {
  std::string der;           // the pinned certificate; empty: nothing pinned
  std::optional<IPPort> ip;  // the listen IP, for connections without a server name
};

int PinIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces chain verification: the only acceptable peer is the pinned
// certificate itself, presented alone, and valid for the name dialled.
int VerifyPin(X509_STORE_CTX* store, void*) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const PinData* pin =
      ssl == nullptr
          ? nullptr
          : static_cast<const PinData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PinIndex()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  auto fail = [&](int why) {
    X509_STORE_CTX_set_error(store, why);
    return 0;
  };
  if (pin == nullptr || pin->der.empty() || leaf == nullptr || chain == nullptr ||
      sk_X509_num(chain) != 1) {
    return fail(X509_V_ERR_APPLICATION_VERIFICATION);
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  bool same =
      n > 0 && std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)) == pin->der;
  OPENSSL_free(der);
  if (!same) return fail(X509_V_ERR_APPLICATION_VERIFICATION);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr && *name != '\0') {
    if (X509_check_host(leaf, name, 0, 0, nullptr) != 1 && X509_check_ip_asc(leaf, name, 0) != 1) {
      return fail(X509_V_ERR_HOSTNAME_MISMATCH);
    }
  } else if (!pin->ip || X509_check_ip_asc(leaf, pin->ip->ip.c_str(), 0) != 1) {
    return fail(X509_V_ERR_IP_ADDRESS_MISMATCH);
  }
  ERR_clear_error();
  return 1;
}

}  // namespace

base::json::Value ToJSON(const Connection& c) {
  return base::json::Value::Object{
      {"address", c.Address}, {"secret", c.Secret}, {"certificate_sha256", c.CertificateSHA256}};
}

std::string Encode(const Config& c) {
  base::json::Value v = base::json::Value::Object{{"listen", c.Listen},
                                                  {"secret", c.Secret},
                                                  {"certificate", c.Certificate},
                                                  {"private_key", c.PrivateKey}};
  return base::json::Write(v) + "\n";
}

base::Error Config::Validate() const {
  std::optional<IPPort> addr = ParseIPPort(Listen);
  if (!addr || !IsLoopback(*addr) || addr->port == 0) return Fixed(kListenInvalid);
  bool hex = Secret.size() == 64;
  for (char c : Secret) hex = hex && HexDigit(c) >= 0;
  if (!hex) return Fixed(kSecretInvalid);
  std::optional<Pair> pair = KeyPair(*this);
  if (!pair) return Fixed(kKeyPairInvalid);
  if (X509_check_ip_asc(pair->cert.get(), addr->ip.c_str(), 0) != 1) {
    ERR_clear_error();
    return Fixed(kCertificateAddress);
  }
  EVP_PKEY* pub = X509_get0_pubkey(pair->cert.get());
  bool self_signed = pub != nullptr && X509_verify(pair->cert.get(), pub) == 1;
  ERR_clear_error();
  if (!self_signed) return Fixed(kNotSelfSigned);
  return {};
}

Connection Config::connection() const {
  Connection c{.Address = "https://" + Listen, .Secret = Secret, .CertificateSHA256 = ""};
  std::vector<PEMBlock> blocks = PEMBlocks(Certificate);
  if (!blocks.empty()) {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(blocks[0].bytes.data()), blocks[0].bytes.size(),
           sum);
    c.CertificateSHA256 = Hex(sum, sizeof sum);
  }
  return c;
}

base::Result<TLSContext> Config::ServerTLS() const {
  if (base::Error e = Validate(); !e.ok()) return e;
  std::optional<Pair> pair = KeyPair(*this);
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr || !pair) {
    SSL_CTX_free(raw);
    ERR_clear_error();
    return Fixed(kCredentialsInvalid);
  }
  TLSContext ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No server-side session cache: any local client can fill it with full
  // handshakes, and it keeps about a kilobyte for each of up to 20,480 of
  // them for the life of the context. Session tickets carry the session to
  // the client instead, so resumption still works.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate(raw, pair->cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(raw, pair->key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1) {
    ERR_clear_error();
    return Fixed(kCredentialsInvalid);
  }
  // The server picks the TLS 1.3 suite. AES-128-GCM first: it costs less
  // per record than AES-256-GCM, and its SHA-256 key schedule less per
  // handshake than SHA-384, with a margin TLS 1.3 holds ample. A client
  // that names ChaCha20 first (one without AES instructions, as on many
  // phones) gets ChaCha20, which is quicker there.
  SSL_CTX_set_ciphersuites(raw,
                           "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                           "TLS_AES_256_GCM_SHA384");
  SSL_CTX_set_options(raw, SSL_OP_PRIORITIZE_CHACHA);
  // HTTP/1.1 is the only protocol spoken; a client asking for h2 alone gets
  // no agreement and falls back to HTTP/1.1 or gives up.
  SSL_CTX_set_alpn_select_cb(
      raw,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned inlen, void*) {
        static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kHTTP11, sizeof kHTTP11, in, inlen) !=
            OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

TLSContext Config::ClientTLS() const {
  auto pin = std::make_shared<PinData>();
  std::vector<PEMBlock> blocks = PEMBlocks(Certificate);
  if (!blocks.empty()) pin->der = blocks[0].bytes;
  pin->ip = ParseIPPort(Listen);
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) {
    // Out of memory: a context that can never connect still pins nothing.
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_ex_data(raw, PinIndex(), pin.get());
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, VerifyPin, nullptr);
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(raw, kALPN, sizeof kALPN);
  // The pin lives exactly as long as the context that points at it.
  return TLSContext(raw, [pin](SSL_CTX* c) { SSL_CTX_free(c); });
}

std::string PinFailureText(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_APPLICATION_VERIFICATION:
      return std::string(kIdentityMismatch);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: certificate is not valid for the address dialled";
    default:
      return "";
  }
}

base::Result<Config> Generate(std::string listen) {
  std::optional<IPPort> addr = ParseIPPort(listen);
  if (!addr) return base::Error::New("address " + listen + ": not an IP address and port");
  auto secret = RandomHex(32);
  if (!secret.ok()) return secret.error();
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    ERR_clear_error();
    return base::Error::New("generate P-256 key: openssl failure");
  }
  X509Ptr cert(X509_new());
  unsigned char serial[16];
  BIGNUM* bn = nullptr;
  bool ok = cert && RAND_bytes(serial, sizeof serial) == 1 &&
            (bn = BN_bin2bn(serial, sizeof serial, nullptr)) != nullptr &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!ok) {
    ERR_clear_error();
    return base::Error::New("create certificate: serial number");
  }
  X509_set_version(cert.get(), 2);
  time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year += 10;  // calendar years; timegm carries 29 February into March
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -24 * 3600, &now);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), timegm(&tm));
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:" + addr->ip + ",IP:::1"},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")}}) {
    if (base::Error e = Extension(cert.get(), nid, value); !e.ok()) return e;
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    ERR_clear_error();
    return base::Error::New("sign certificate: openssl failure");
  }
  auto key_pem = KeyPEM(key.get());
  if (!key_pem.ok()) return key_pem.error();
  return Config{.Listen = std::move(listen),
                .Secret = std::move(*secret),
                .Certificate = ToPEM(cert.get()),
                .PrivateKey = std::move(*key_pem)};
}

base::Result<Config> Load(const std::string& path) {
  auto read_failed = [](const base::Error& cause) {
    return cause.Rewrap(std::string(kReadFailed) + ": " + cause.ToString());
  };
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return read_failed(base::OsError("lstat", path, errno));
  if (!S_ISREG(before.st_mode) || (before.st_mode & 077) != 0) return Fixed(kNotPrivateFile);
  // The descriptor is checked again: the name may have been swapped for a
  // link or another file between the lookup and the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fixed(kNotPrivateFile);
    return read_failed(base::OsError("open", path, errno));
  }
  base::UniqueFd owned(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return read_failed(base::OsError("stat", path, errno));
  if (!S_ISREG(opened.st_mode) || (opened.st_mode & 077) != 0 || opened.st_ino != before.st_ino ||
      opened.st_dev != before.st_dev) {
    return Fixed(kNotPrivateFile);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failed(base::OsError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Four short texts; a file this large is not a settings file.
    if (data.size() > (1u << 20)) return Fixed(kFormatInvalid);
  }
  auto parsed = base::json::Parse(data, {.refuse_duplicate_names = true});
  if (!parsed.ok() || !parsed->is_object()) return Fixed(kFormatInvalid);
  Config c;
  base::Error read = base::json::ReadObject(
      *parsed,
      {{"listen",
        [&](const base::json::Value& v) { return base::json::ReadString(v, c.Listen, {}); }},
       {"secret",
        [&](const base::json::Value& v) { return base::json::ReadString(v, c.Secret, {}); }},
       {"certificate",
        [&](const base::json::Value& v) { return base::json::ReadString(v, c.Certificate, {}); }},
       {"private_key",
        [&](const base::json::Value& v) { return base::json::ReadString(v, c.PrivateKey, {}); }}},
      true, "apiconfig.Config", {});
  if (!read.ok()) return Fixed(kFormatInvalid);
  if (base::Error e = c.Validate(); !e.ok()) return e;
  return c;
}

base::Result<Config> Initialize(const base::Context& ctx, const std::string& path) {
  std::string dir =
      path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (!dir.empty()) {
    if (base::Error e = base::MakeDirs(dir, 0700); !e.ok()) return e;
  }
  auto lock = processlock::Acquire(ctx, path + ".lock");
  if (!lock.ok()) return lock.error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return Load(path);
  auto c = Generate(std::string(kDefaultListen));
  if (!c.ok()) return c.error();
  base::Error written =
      base::WriteFileAtomic(path, Encode(*c), {.mode = 0600, .temp_pattern = ".api-*"});
  if (!written.ok()) return written;
  return c;
}

}  // namespace apiconfig
