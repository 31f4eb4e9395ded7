// The control API on the address and with the TLS certificate the operator gives: every route
// over TLS to a client that checks the chain, plain HTTP refused on that port, the certificate
// read again on SIGHUP while a connection made before goes on, a key file others may read
// refused, and the one address listened on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"
#include "support/test_tls.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testenv::logMessage;
using testenv::ServiceProcess;
using testenv::TestCertificate;

// A scratch directory of the test's own, removed at its end.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "api-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const auto file = path / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
    return file.string();
  }
};

// A root authority, an intermediate one signed by it and the server's certificate for
// 127.0.0.1 signed by that; the server's file holds its certificate followed by the
// intermediate's, so a client that trusts only the root checks the whole chain.
struct ServerChain {
  TestCertificate root = testenv::makeSelfSignedCertificate("DNS:root.test");
  TestCertificate intermediate = testenv::makeSignedCertificate("test CA", "", root, true);
  TestCertificate server =
      testenv::makeSignedCertificate("callbridge", "IP:127.0.0.1", intermediate, false);
  std::string chainPem() const { return server.certPem + intermediate.certPem; }
};

// A blocking TLS client that trusts caPem alone and checks that the server is 127.0.0.1.
class TLSClient {
 public:
  TLSClient(uint16_t port, const std::string& caPem, int maxVersion = 0) {
    // The stream took its settings from the context when it was made: they are set on it.
    ctx_.add_certificate_authority(asio::buffer(caPem));
    stream_.set_verify_mode(ssl::verify_peer);
    if (maxVersion != 0) SSL_set_max_proto_version(stream_.native_handle(), maxVersion);
    stream_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    boost::system::error_code ec;
    stream_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
      handshake = ec;
      return;
    }
    timeval tv{10, 0};
    ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    stream_.handshake(ssl::stream_base::client, handshake);
  }

  http::response<http::string_body> request(http::verb verb, const std::string& target,
                                            bool token = true, const std::string& body = "") {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (token) req.set(http::field::authorization, std::string("Bearer ") + testenv::kToken);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::write(stream_, req, ec);
    if (!ec) http::read(stream_, buf_, res, ec);
    if (ec) res.result(0);
    return res;
  }

  // The certificate that the server showed.
  std::string peerSubject() {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    if (!cert) return {};
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    X509_free(cert);
    return name;
  }

  boost::system::error_code handshake;

 private:
  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream_{ioc_, ctx_};
  boost::beast::flat_buffer buf_;
};

std::vector<std::string> serviceEnv(uint16_t port, std::vector<std::string> more) {
  std::vector<std::string> env = {"ARI_USER=ari-user-x",
                                  "ARI_PASS=ari-pass-x",
                                  std::string("API_TOKEN=") + testenv::kToken,
                                  "API_PORT=" + std::to_string(port),
                                  "ARI_HOST=http://127.0.0.1:9",
                                  "ARI_WS_HOST=ws://127.0.0.1:9"};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

bool logged(ServiceProcess& p, std::string_view start) {
  return p.waitForLine([&](std::string_view l) { return logMessage(l).starts_with(start); });
}

// A TLS service started on certificate and key files of a scratch directory.
struct TLSService {
  ScratchDir dir;
  uint16_t port = testenv::freePort();
  std::string certFile, keyFile;
  std::unique_ptr<ServiceProcess> proc;

  explicit TLSService(const ServerChain& chain) {
    certFile = dir.write("cert.pem", chain.chainPem(), 0644);
    keyFile = dir.write("key.pem", chain.server.keyPem, 0640);
    proc = std::make_unique<ServiceProcess>(
        SERVICE_BINARY, serviceEnv(port, {"API_TLS_CERT=" + certFile, "API_TLS_KEY=" + keyFile}),
        "/tmp");
  }
  // Waits for the listening line and a port that takes connections.
  bool ready() {
    if (!logged(*proc, "[api] listening on :" + std::to_string(port))) return false;
    return testenv::waitFor([&] {
      boost::system::error_code ec;
      asio::io_context ioc;
      tcp::socket s(ioc);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      return !ec;
    });
  }
};

TEST(ApiTLS, ServesEveryRouteToAClientThatChecksTheChain) {
  ServerChain chain;
  TLSService svc(chain);
  ASSERT_TRUE(svc.ready());
  EXPECT_TRUE(
      logged(*svc.proc, "[api] TLS 1.2 or later, with the certificate read from " + svc.certFile));

  TLSClient client(svc.port, chain.root.certPem);
  ASSERT_FALSE(client.handshake) << client.handshake.message();
  struct Case {
    http::verb verb;
    std::string target;
    bool token;
    std::string body;
    unsigned status;
  } cases[] = {
      {http::verb::get, "/health", false, "", 200},
      {http::verb::get, "/calls", true, "", 200},
      {http::verb::get, "/calls", false, "", 401},
      {http::verb::post, "/call", true, R"({"extension":"1001"})", 202},
      {http::verb::get, "/metrics", true, "", 200},
      {http::verb::get, "/call/no-such-call", true, "", 404},
      {http::verb::delete_, "/call/no-such-call", true, "", 404},
  };
  // One connection for all of them: the requests of a TLS connection follow one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(client.request(c.verb, c.target, c.token, c.body).result_int(), c.status);
  }
  EXPECT_EQ(client.request(http::verb::get, "/health", false).body(), "{\"status\":\"ok\"}\n");

  // Neither a client that trusts another authority nor one that stops at TLS 1.1 gets in.
  TLSClient stranger(svc.port, testenv::makeSelfSignedCertificate("DNS:x.test").certPem);
  EXPECT_TRUE(stranger.handshake);
  TLSClient old(svc.port, chain.root.certPem, TLS1_1_VERSION);
  EXPECT_TRUE(old.handshake);
}

TEST(ApiTLS, PlainHTTPToTheTLSPortGetsNoAnswer) {
  ServerChain chain;
  TLSService svc(chain);
  ASSERT_TRUE(svc.ready());
  testenv::RawClient raw(svc.port);
  raw.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  boost::system::error_code ec;
  const std::string got = raw.readToEnd(ec);
  EXPECT_EQ(got.find("HTTP/1."), std::string::npos) << got;
  EXPECT_NE(ec, asio::error::timed_out);
  // The port still serves TLS afterwards.
  TLSClient client(svc.port, chain.root.certPem);
  ASSERT_FALSE(client.handshake) << client.handshake.message();
  EXPECT_EQ(client.request(http::verb::get, "/health", false).result_int(), 200);
}

TEST(ApiTLS, SIGHUPServesTheNewCertificateToNewConnectionsWhileAnOldOneGoesOn) {
  ServerChain before, after;
  TLSService svc(before);
  ASSERT_TRUE(svc.ready());
  TLSClient old(svc.port, before.root.certPem);
  ASSERT_FALSE(old.handshake) << old.handshake.message();
  ASSERT_EQ(old.request(http::verb::get, "/health", false).result_int(), 200);

  svc.dir.write("cert.pem", after.chainPem(), 0644);
  svc.dir.write("key.pem", after.server.keyPem, 0600);
  ASSERT_EQ(::kill(svc.proc->pid(), SIGHUP), 0);
  ASSERT_TRUE(logged(*svc.proc, "[api] SIGHUP: TLS certificate read again from " + svc.certFile));

  TLSClient fresh(svc.port, after.root.certPem);
  ASSERT_FALSE(fresh.handshake) << fresh.handshake.message();
  EXPECT_EQ(fresh.request(http::verb::get, "/calls").result_int(), 200);
  TLSClient stale(svc.port, before.root.certPem);
  EXPECT_TRUE(stale.handshake);
  // The connection made before the signal still has its certificate and is served.
  EXPECT_EQ(old.request(http::verb::get, "/calls").result_int(), 200);

  // A certificate that cannot be used is not taken: the one before stays.
  svc.dir.write("cert.pem", "not a certificate", 0644);
  ASSERT_EQ(::kill(svc.proc->pid(), SIGHUP), 0);
  ASSERT_TRUE(logged(*svc.proc,
                     "[api] SIGHUP: TLS certificate kept, the new one cannot be used: "
                     "API_TLS_CERT cannot be used: " +
                         svc.certFile));
  TLSClient again(svc.port, after.root.certPem);
  ASSERT_FALSE(again.handshake) << again.handshake.message();
  EXPECT_EQ(again.request(http::verb::get, "/health", false).result_int(), 200);
}

TEST(ApiTLS, RefusesToStartWithAKeyFileOtherUsersMayRead) {
  ServerChain chain;
  ScratchDir dir;
  const std::string cert = dir.write("cert.pem", chain.chainPem(), 0644);
  const std::string key = dir.write("key.pem", chain.server.keyPem, 0644);
  ServiceProcess p(SERVICE_BINARY,
                   serviceEnv(testenv::freePort(), {"API_TLS_CERT=" + cert, "API_TLS_KEY=" + key}),
                   "/tmp");
  EXPECT_EQ(p.waitForExit(), 1);
  std::vector<std::string> got;
  for (const auto& l : p.lines()) got.emplace_back(logMessage(l));
  EXPECT_EQ(got, std::vector<std::string>{
                     "API_TLS_KEY must not be readable by other users (mode 0644): " + key});
}

TEST(ApiAddress, ListensOnTheOneAddressGiven) {
  struct Case {
    std::string address, listening, reachable, unreachable;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"},
      {"::1", "[::1]", "::1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The port is held on the other address by a socket that does not listen, so that no other
    // process can listen there meanwhile, and a connection there is refused unless the service
    // listens on it too.
    asio::io_context ioc;
    tcp::socket hold(ioc);
    const tcp::endpoint other(asio::ip::make_address(c.unreachable), 0);
    hold.open(other.protocol());
    hold.bind(other);
    const uint16_t port = hold.local_endpoint().port();
    ServiceProcess p(SERVICE_BINARY, serviceEnv(port, {"API_ADDRESS=" + c.address}), "/tmp");
    ASSERT_TRUE(logged(p, "[api] listening on " + c.listening + ":" + std::to_string(port)));
    auto connects = [&ioc, port](const std::string& address) {
      tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address(address), port), ec);
      return !ec;
    };
    ASSERT_TRUE(testenv::waitFor([&] { return connects(c.reachable); }));
    EXPECT_FALSE(connects(c.unreachable));
  }
}

}  // namespace
