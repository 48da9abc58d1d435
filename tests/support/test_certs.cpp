/*
 * Generates P-256 keys and X.509 certificates in memory with OpenSSL for TLS tests.
 * make_certificate builds every certificate: the self-signed authority, leaves it signs, expired
 * leaves, leaves signed by an unrelated key and self-signed leaves differ only in its arguments.
 * require_cert turns each OpenSSL failure into a runtime_error. shared_ptr deleters free the
 * OpenSSL objects.
 */
#include "support/test_certs.hpp"

#include <atomic>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velloran::testing {
namespace {

void require_cert(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::shared_ptr<EVP_PKEY> new_key() {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  require_cert(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Giving the context both certificates lets the authorityKeyIdentifier "keyid" extension read
  // the signer's subject key identifier.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, const_cast<char*>(value));
  require_cert(ext != nullptr, "extension");
  // Passing -1 appends the extension; X509_add_ext keeps its own copy, so the local one is freed
  // here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` with the common name `cn`, signed by `issuer_key`
// (the issuer's certificate, or none when it signs itself).
// Valid from a minute ago for a day, or, `expired`, for the day before.
std::shared_ptr<X509> make_certificate(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
                                       bool authority, std::string_view san, bool expired = false) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  require_cert(cert != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which the extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  constexpr long kDay = 24 * 3600;
  // Example: when not expired, the certificate is valid from 60 s ago to one day ahead; when
  // expired, from two days ago to one day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * kDay : -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -kDay : kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate signs itself, so its own subject becomes both the issuer name
  // and the context's issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    const std::string names(san);
    add_extension(cert.get(), signer, NID_subject_alt_name, names.c_str());
    // Self-signed leaves get only the subject alternative names; leaves with an issuer also get
    // CA:FALSE, serverAuth and a link to the authority's key.
    if (issuer != nullptr) {
      add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
  }
  // The signature uses issuer_key, not the issuer certificate's key, which is how forge makes a
  // certificate whose signature fails to verify.
  require_cert(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

}  // namespace

namespace {

template <typename Write>
std::string pem_of(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  require_cert(bio != nullptr && write(bio) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text is copied before
  // BIO_free.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::string TlsIdentity::certificate_pem() const {
  return pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
}

std::string TlsIdentity::key_pem() const {
  return pem_of([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

void TlsIdentity::use_in(SSL_CTX* ctx) const {
  require_cert(SSL_CTX_use_certificate(ctx, certificate.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1,
               "certificate");
}

TestCertificateAuthority::TestCertificateAuthority() {
  identity_.key = new_key();
  identity_.certificate = make_certificate(identity_.key.get(), "Velloran Test CA", 1, nullptr, identity_.key.get(),
                                           true, "");
}

const TestCertificateAuthority& TestCertificateAuthority::shared() {
  // As a function-local static, it is built once, thread-safely, on the first call.
  static const TestCertificateAuthority authority;
  return authority;
}

namespace {

TlsIdentity leaf_of(X509* issuer, EVP_PKEY* signer, std::string_view subject_alt_names, bool expired) {
  // Leaf serials start at 101 and are shared across all authorities and threads; the authority and
  // self-signed certificates use 1.
  static std::atomic<long> serial{100};
  TlsIdentity leaf;
  leaf.key = new_key();
  leaf.certificate = make_certificate(leaf.key.get(), "localhost", ++serial, issuer, signer, false, subject_alt_names,
                                      expired);
  return leaf;
}

constexpr std::string_view kLocalNames = "DNS:localhost,IP:127.0.0.1";

}  // namespace

TlsIdentity TestCertificateAuthority::issue(std::string_view subject_alt_names) const {
  return leaf_of(identity_.certificate.get(), identity_.key.get(), subject_alt_names, false);
}

TlsIdentity TestCertificateAuthority::issue_expired() const {
  return leaf_of(identity_.certificate.get(), identity_.key.get(), kLocalNames, true);
}

TlsIdentity TestCertificateAuthority::forge() const {
  // A fresh key signs in place of the authority's, so the issuer name matches but the signature
  // does not.
  const std::shared_ptr<EVP_PKEY> other = new_key();
  return leaf_of(identity_.certificate.get(), other.get(), kLocalNames, false);
}

TlsIdentity self_signed_identity(std::string_view subject_alt_names) {
  TlsIdentity id;
  id.key = new_key();
  id.certificate = make_certificate(id.key.get(), "localhost", 1, nullptr, id.key.get(), false, subject_alt_names);
  return id;
}

}  // namespace velloran::testing
