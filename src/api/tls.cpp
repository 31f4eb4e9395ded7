/*
 * Builds the TLS server context from a key file and a certificate chain file, and swaps a running
 * server over to a fresh one. readFile brings each file into memory after checking the open
 * descriptor, loadServerTLS feeds both texts to OpenSSL and checks that they match, and
 * reloadServerTLS hands the result to the server only when every step succeeded. Failures travel
 * back as Result texts that name the setting.
 */
#include "api/tls.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/http_server.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace api {
namespace {

namespace ssl = boost::asio::ssl;

// The whole of a regular file, read through one descriptor so that what was checked is what is
// read. With privateKey, a file whose mode gives other users any access is refused.
Result<std::string> readFile(const char* setting, const std::string& path, bool privateKey) {
  using R = Result<std::string>;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return R::fail(cat(setting, " cannot be read: ", path, ": ", std::strerror(errno)));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return R::fail(cat(setting, " cannot be read: ", path, ": ", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return R::fail(cat(setting, " is not a regular file: ", path));
  // Only the last octal digit of the mode counts: 0640 passes, 0604 is refused.
  if (privateKey && (st.st_mode & S_IRWXO) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return R::fail(cat(setting, " must not be readable by other users (mode ", mode, "): ", path));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::fail(cat(setting, " cannot be read: ", path, ": ", std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // The buffer may have held key text. Unlike a plain memset, this wipe is not optimised away.
  OPENSSL_cleanse(buf, sizeof buf);
  return {std::move(text), std::nullopt};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> loadServerTLS(const std::string& certFile,
                                                    const std::string& keyFile) {
  using R = Result<std::shared_ptr<ssl::context>>;
  // The key is read first, so its error is the one reported when both files are bad.
  auto key = readFile("API_TLS_KEY", keyFile, true);
  if (key.err) return R::fail(*key.err);
  auto chain = readFile("API_TLS_CERT", certFile, false);
  if (chain.err) return R::fail(*chain.err);

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  ctx->use_certificate_chain(boost::asio::buffer(chain.value), ec);
  if (ec) return R::fail(cat("API_TLS_CERT cannot be used: ", certFile, ": ", ec.message()));
  ctx->use_private_key(boost::asio::buffer(key.value), ssl::context::pem, ec);
  // The key's text is not kept beyond this point.
  OPENSSL_cleanse(key.value.data(), key.value.size());
  // ec is tested only after the wipe, so a key that OpenSSL rejects is wiped too.
  if (ec) return R::fail(cat("API_TLS_KEY cannot be used: ", keyFile, ": ", ec.message()));
  // Needs both the certificate and the key in the context, since it compares one with the other.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return R::fail(cat("API_TLS_KEY does not belong to API_TLS_CERT: ", keyFile));
  return {std::move(ctx), std::nullopt};
}

void reloadServerTLS(HTTPServer& server, const std::string& certFile, const std::string& keyFile) {
  auto tls = loadServerTLS(certFile, keyFile);
  if (tls.err) {
    logLine(cat("[api] SIGHUP: TLS certificate kept, the new one cannot be used: ", *tls.err));
    return;
  }
  // A TLS session holds its context by shared_ptr, so one begun with the former context can finish
  // on it.
  server.setTLS(std::move(tls.value));
  logLine(cat("[api] SIGHUP: TLS certificate read again from ", certFile));
}

}  // namespace api
