#pragma once
// Certificates made on the spot for TLS tests, and a server context that uses one.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace testenv {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;
};

// A self-signed certificate (its own authority) with an EC key, valid from an hour ago for a
// day, for the subject alternative names given in OpenSSL's form ("DNS:pbx.test,IP:127.0.0.1").
TestCertificate makeSelfSignedCertificate(const std::string& subjectAltNames);

// A certificate for the subject alternative names (which may be empty) signed by issuer; with ca
// it is itself an authority that can sign others. A chain: a root made by
// makeSelfSignedCertificate, an intermediate authority signed by it, a server's signed by that.
TestCertificate makeSignedCertificate(const std::string& commonName,
                                      const std::string& subjectAltNames,
                                      const TestCertificate& issuer, bool ca);

std::shared_ptr<boost::asio::ssl::context> serverTLSContext(const TestCertificate& cert);

}  // namespace testenv
