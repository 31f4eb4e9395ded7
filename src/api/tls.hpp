#pragma once
// The control API's TLS: a server context made from the certificate chain's and the private
// key's PEM files, TLS 1.2 or later.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace api {

class HTTPServer;

// Reads both files and makes the context; the error is a one-line text that names the setting
// at fault (API_TLS_CERT or API_TLS_KEY). A key file that other users may read, or that is not
// a regular file, is refused before its contents are read.
Result<std::shared_ptr<boost::asio::ssl::context>> loadServerTLS(const std::string& certFile,
                                                                 const std::string& keyFile);

// Reads the files again and serves the connections accepted from now on with them, or keeps the
// context before when they cannot be used; one log line says which.
void reloadServerTLS(HTTPServer& server, const std::string& certFile, const std::string& keyFile);

}  // namespace api
