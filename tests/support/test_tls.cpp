#include "support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace testenv {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, appended at the end for -1, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Copies the bytes out, since BIO_get_mem_data only points into memory that goes with the BIO.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A certificate of a new EC key, valid from an hour ago for a day, signed by issuerKey with
// issuerName (by itself when both are null).
TestCertificate makeCertificate(const std::string& commonName, const std::string& subjectAltNames,
                                bool ca, X509* issuerCert, EVP_PKEY* issuerKey) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert) : name);
  addExtension(cert.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (!subjectAltNames.empty()) addExtension(cert.get(), NID_subject_alt_name, subjectAltNames);
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) > 0, "signature");

  TestCertificate out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate PEM");
  out.certPem = drain(certBio.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  check(
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "key PEM");
  out.keyPem = drain(keyBio.get());
  return out;
}

}  // namespace

TestCertificate makeSelfSignedCertificate(const std::string& subjectAltNames) {
  return makeCertificate("test PBX", subjectAltNames, true, nullptr, nullptr);
}

TestCertificate makeSignedCertificate(const std::string& commonName,
                                      const std::string& subjectAltNames,
                                      const TestCertificate& issuer, bool ca) {
  BioPtr certBio(BIO_new_mem_buf(issuer.certPem.data(), static_cast<int>(issuer.certPem.size())));
  CertPtr issuerCert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  BioPtr keyBio(BIO_new_mem_buf(issuer.keyPem.data(), static_cast<int>(issuer.keyPem.size())));
  KeyPtr issuerKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  check(issuerCert && issuerKey, "issuer");
  return makeCertificate(commonName, subjectAltNames, ca, issuerCert.get(), issuerKey.get());
}

std::shared_ptr<boost::asio::ssl::context> serverTLSContext(const TestCertificate& cert) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // The certificate goes in first, so OpenSSL refuses a key that does not match it.
  ctx->use_certificate_chain(boost::asio::buffer(cert.certPem));
  ctx->use_private_key(boost::asio::buffer(cert.keyPem), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace testenv
