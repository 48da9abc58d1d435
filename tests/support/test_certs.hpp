// Keys and certificates made at run time for TLS test servers: a server
// certificate signed by itself, or one signed by a test certificate
// authority whose certificate a client can be told to trust.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;

namespace velloran::testing {

struct TlsIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;

  // PEM text of the certificate, and of the private key (unencrypted), for
  // servers that read them from files.
  std::string certificate_pem() const;
  std::string key_pem() const;
  // Loads the certificate and key into a server context; throws on failure.
  void use_in(SSL_CTX* ctx) const;
};

// A certificate authority for tests; one per process is enough.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  // The shared one, made on first use.
  static const TestCertificateAuthority& shared();

  const TlsIdentity& identity() const { return identity_; }
  std::string certificate_pem() const { return identity_.certificate_pem(); }

  // A server certificate signed by this authority, valid for the names of
  // `subject_alt_names` (an OpenSSL list such as "DNS:localhost,IP:127.0.0.1").
  TlsIdentity issue(std::string_view subject_alt_names = "DNS:localhost,IP:127.0.0.1") const;
  // The same, but its validity ended a day ago.
  TlsIdentity issue_expired() const;
  // One that names this authority as its issuer but was signed by another
  // key: its signature does not verify.
  TlsIdentity forge() const;

 private:
  TlsIdentity identity_;
};

// A server certificate signed by its own key, for tests of refusal.
TlsIdentity self_signed_identity(std::string_view subject_alt_names = "DNS:localhost,IP:127.0.0.1");

}  // namespace velloran::testing
