/*
 * Makes a two-level certificate chain in memory with OpenSSL: a self-signed authority, then a
 * server certificate signed with the authority's key. The authority has to be complete first,
 * since the server certificate takes its issuer name and key identifier from it. Results leave as
 * PEM text, after which the OpenSSL objects are freed.
 */
#include "internal/fetch/testpki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace fetch::testing {
namespace {

// Aborts in release builds too, where a plain assert would be compiled out.
void Check(bool ok) {
  if (!ok) std::abort();
}

std::string CertPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(b, x) == 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so n bytes are
  // copied out before BIO_free releases it.
  std::string s(data, n);
  BIO_free(b);
  return s;
}

std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, n);
  BIO_free(b);
  return s;
}

// The context names issuer and subject because values such as "hash" and "keyid" are computed from
// those certificates.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* x = X509_new();
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting an hour in the past tolerates clocks that differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return x;
}

}  // namespace

TestPKI MakeTestPKI(const std::vector<std::string>& alt_names, const std::string& common_name) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  Check(ca_key != nullptr && leaf_key != nullptr);
  X509* ca = NewCert(ca_key, "fetch test authority", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed before the server certificate is built, because its "keyid" extension copies this
  // identifier.
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last, as the signature covers the names and extensions set above.
  Check(X509_sign(ca, ca_key, EVP_sha256()) > 0);

  X509* leaf = NewCert(leaf_key, common_name.c_str(), 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  std::string san;
  for (const std::string& n : alt_names) san += (san.empty() ? "" : ",") + n;
  if (!san.empty()) AddExt(leaf, ca, NID_subject_alt_name, san);
  AddExt(leaf, ca, NID_basic_constraints, "CA:FALSE");
  AddExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  AddExt(leaf, ca, NID_authority_key_identifier, "keyid");
  Check(X509_sign(leaf, ca_key, EVP_sha256()) > 0);

  TestPKI pki{CertPEM(ca), CertPEM(leaf), KeyPEM(leaf_key)};
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);
  return pki;
}

}  // namespace fetch::testing
