// The trust anchors of the package's TLS clients: the root certificates that
// a TrustStore names, parsed into one certificate store. Parsing the machine's
// bundle (some 150 certificates) costs more CPU than a small download itself,
// so a caller that downloads several times in one piece of work (a command
// that falls back from the proxy to a direct attempt or updates every group,
// one pass of the worker) marks that work with WithTrustCache: every
// verifying connection under it shares one store, built when the first of
// them needs it. Without the mark each download builds its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace fetch {

// Where trusted root certificates come from: OpenSSL's default file (or the
// file SSL_CERT_FILE names) and its hashed directory, the machine bundles
// below, then Android's certificate directories, whose files are read one by
// one (their names use a hash OpenSSL does not compute). A file reached by
// several of these names (links) is read once.
struct TrustStore {
  bool openssl_defaults = true;
  std::vector<std::string> files = {"/etc/ssl/certs/ca-certificates.crt",
                                    "/etc/pki/tls/certs/ca-bundle.crt",
                                    "/etc/ssl/ca-bundle.pem",
                                    "/etc/pki/tls/cacert.pem",
                                    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                    "/etc/ssl/cert.pem"};
  std::vector<std::string> dirs = {"/apex/com.android.conscrypt/cacerts",
                                   "/system/etc/security/cacerts"};

  bool operator==(const TrustStore&) const = default;
};

// Reads one certificate file (PEM, any number of certificates, text around
// them allowed) given by its real path. A failure passes the file over.
using ReadCertificates = std::function<base::Result<std::string>(const std::string& path)>;

// The default ReadCertificates: the regular file's content, at most 16 MiB.
ReadCertificates ReadCertificateFile();

// `ctx`, carrying a trust-store cache, or `ctx` itself when it carries one
// already (nested work shares the outermost cache). The store is built on
// first use under the returned context or any context derived from it, for
// the first TrustStore asked for (a call naming another one builds its own),
// and released with the last context that carries the cache. Thread-safe.
base::Context WithTrustCache(const base::Context& ctx);

}  // namespace fetch
