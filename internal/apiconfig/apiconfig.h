// The settings of the HTTPS management API: config/api.json in the module
// directory, one compact JSON line {"listen","secret","certificate",
// "private_key"} with mode 0600. Initialize creates it once, under the lock
// file beside it, with a random bearer secret and a fresh self-signed P-256
// certificate for the listen address; nothing ever rewrites it afterwards (new
// credentials mean removing the file). Load reads it strictly on every call,
// nothing is cached. The TLS configurations derived from it are OpenSSL
// contexts: the server presents the one certificate, the client pins exactly
// that certificate instead of trusting any authority.
//
// The secret and the private key never appear in an error text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace apiconfig {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:9091";

// Fixed failure texts (callers compare them; none carries a code).
inline constexpr std::string_view kReadFailed = "读取 API 配置失败";
inline constexpr std::string_view kNotPrivateFile = "API 配置必须为仅所有者可读写的普通文件";
inline constexpr std::string_view kFormatInvalid = "API 配置格式无效";
inline constexpr std::string_view kListenInvalid = "API 监听地址必须为带有效端口的本机 IP 地址";
inline constexpr std::string_view kSecretInvalid = "API secret 必须为 32 字节随机值的十六进制编码";
inline constexpr std::string_view kKeyPairInvalid = "API TLS 证书或私钥无效";
inline constexpr std::string_view kCertificateAddress = "API TLS 证书与监听地址不匹配";
inline constexpr std::string_view kNotSelfSigned = "API TLS 证书必须是有效的自签名证书";
inline constexpr std::string_view kCredentialsInvalid = "API TLS 凭据无效";
inline constexpr std::string_view kIdentityMismatch = "API TLS 证书身份不匹配";

using TLSContext = std::shared_ptr<ssl_ctx_st>;

// What a client needs to reach the host.
struct Connection {
  std::string Address;            // "https://" + Listen
  std::string Secret;             // as stored
  std::string CertificateSHA256;  // of the first PEM block's bytes; "" without one
  bool operator==(const Connection&) const = default;
};

base::json::Value ToJSON(const Connection& c);

struct Config {
  std::string Listen;
  std::string Secret;
  std::string Certificate;  // PEM
  std::string PrivateKey;   // PKCS#8 PEM

  bool operator==(const Config&) const = default;

  // Ok or the first failing check, whose text is one of kListenInvalid,
  // kSecretInvalid, kKeyPairInvalid, kCertificateAddress, kNotSelfSigned.
  // The validity period is not checked.
  base::Error Validate() const;
  Connection connection() const;
  // A server context: TLS 1.2 at least, this certificate and key, ALPN
  // "http/1.1" only, no client certificates, no server-side session cache
  // (sessions resume through tickets only). Validate's failure as it is;
  // kCredentialsInvalid when OpenSSL refuses the pair anyway.
  base::Result<TLSContext> ServerTLS() const;
  // A client context: TLS 1.2 at least, no chain or name verification by
  // authorities; the handshake fails unless the peer presented exactly one
  // certificate equal to the first PEM block of Certificate and valid for
  // the server name (or, without one, the listen IP). Never fails.
  TLSContext ClientTLS() const;
};

// The file's bytes: the four members in order, compact, and "\n".
std::string Encode(const Config& c);

// Reads `path` without following a link. Failures: kReadFailed + ": " +
// cause (the cause stays reachable, os.not_found for a missing file);
// kNotPrivateFile for a link, a non-regular file or group/other mode bits;
// kFormatInvalid for anything but one object of exactly the known members;
// otherwise the decoded Config beside Validate's error (callers treat any
// error as failure; the Config is only returned on success).
base::Result<Config> Load(const std::string& path);

// Returns Load(path) when something exists at `path`; otherwise creates it
// (directory 0700, lock file path + ".lock" waited for under ctx, file 0600
// written atomically) with listen kDefaultListen, a new secret, key and
// certificate. Any failure leaves no file behind.
base::Result<Config> Initialize(const base::Context& ctx, const std::string& path);

// A Config for `listen` with a fresh secret, key and certificate (the
// certificate names the listen IP and ::1). Fails when listen is no IP:port.
base::Result<Config> Generate(std::string listen);

// The text of a client handshake that failed on the pin check, from the
// verification result OpenSSL kept for the connection; empty when the
// failure was not the pin's.
std::string PinFailureText(long verify_result);

}  // namespace apiconfig
