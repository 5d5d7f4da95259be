#include "internal/fetch/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/file.h"
#include "internal/fetch/net_internal.h"

namespace fetch {
namespace {

constexpr std::string_view kCacheKey = "fetch.trust_cache";
constexpr size_t kMaxCertificateFileBytes = 16 << 20;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (real == nullptr) return std::nullopt;
  return std::string(real.get());
}

// Adds the certificates of every file it is given to one store, reading each
// real file once however many names lead to it.
class Loader {
 public:
  Loader(X509_STORE* store, const ReadCertificates& read) : store_(store), read_(read) {}

  void File(const std::string& path) {
    std::optional<std::string> real = RealPath(path);
    if (!real || !seen_.insert(*real).second) return;
    base::Result<std::string> bytes = read_(*real);
    if (!bytes.ok()) return;
    BIO* bio = BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size()));
    if (bio == nullptr) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store_, cert);
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
  }

  void Dir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      File(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }

 private:
  X509_STORE* store_;
  const ReadCertificates& read_;
  std::set<std::string> seen_;
};

StorePtr Build(const TrustStore& trust, const ReadCertificates& read) {
  StorePtr store(X509_STORE_new());
  if (store == nullptr) return store;
  Loader loader(store.get(), read);
  if (trust.openssl_defaults) {
    // OpenSSL's default locations: its file is read here like every other,
    // so that a bundle it shares with the list below is not parsed twice;
    // its hashed directory is only searched for an issuer not found.
    const char* env = std::getenv(X509_get_default_cert_file_env());
    loader.File(env != nullptr ? env : X509_get_default_cert_file());
    if (X509_LOOKUP* dir = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
      X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    }
  }
  for (const std::string& f : trust.files) loader.File(f);
  for (const std::string& d : trust.dirs) loader.Dir(d);
  ERR_clear_error();
  return store;
}

class TrustCache {
 public:
  // A new reference to the cached store when `trust` is the one it holds
  // (building it on first use), else to a store of its own for this call.
  StorePtr Acquire(const TrustStore& trust, const ReadCertificates& read) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!store_) {
      store_ = Build(trust, read);
      built_from_ = trust;
    }
    if (!store_ || built_from_ != trust) return Build(trust, read);
    X509_STORE_up_ref(store_.get());
    return StorePtr(store_.get());
  }

 private:
  // Contexts hold their values as constants; the cache fills itself in.
  mutable std::mutex mu_;
  mutable StorePtr store_;
  mutable TrustStore built_from_;
};

}  // namespace

ReadCertificates ReadCertificateFile() {
  return
      [](const std::string& path) { return base::ReadRegularFile(path, kMaxCertificateFileBytes); };
}

base::Context WithTrustCache(const base::Context& ctx) {
  if (ctx.Value(kCacheKey) != nullptr) return ctx;
  return ctx.WithValue(std::string(kCacheKey), std::make_shared<TrustCache>());
}

namespace internal {

X509_STORE* AcquireTrustStore(const base::Context& ctx, const TrustStore& trust,
                              const ReadCertificates& read) {
  auto cache = std::static_pointer_cast<const TrustCache>(ctx.Value(kCacheKey));
  StorePtr store = cache ? cache->Acquire(trust, read) : Build(trust, read);
  return store.release();
}

}  // namespace internal
}  // namespace fetch
