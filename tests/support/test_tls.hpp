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

std::shared_ptr<boost::asio::ssl::context> serverTLSContext(const TestCertificate& cert);

}  // namespace testenv
