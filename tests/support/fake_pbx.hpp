#pragma once
// A fake PBX for tests: the PBX's REST interface under /ari on 127.0.0.1, answering like the
// real one from a model of channels and bridges, recording every request, and playing replies
// that a test scripts.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/pbx_model.hpp"
#include "support/test_tls.hpp"

namespace testenv {

// A reply a test puts in place of the PBX's own.
struct Scripted {
  std::optional<unsigned> status{};  // none: the PBX answers as it would (after delay)
  std::string body{};                // the body's bytes, sent as they are
  HeaderList headers{};              // none: Content-Type application/json when there is a body
  std::chrono::milliseconds delay{0};
  bool closeWithoutReply = false;  // close the connection instead of answering (after delay)
  std::string raw{};               // when not empty: these bytes as the whole reply, then close
};

// The query of a request decoded as the PBX decodes it: split at '&', '+' as space, %XX.
PbxModel::Params decodePbxQuery(std::string_view query);

class FakePbx {
 public:
  struct Options {
    std::string user = "asterisk";
    std::string password = "asterisk";
    // The PBX closes a kept-alive connection after this long without a request.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(15);
    int threads = 1;
    // Serve https with this certificate instead of plain http.
    std::optional<TestCertificate> tls{};
  };

  explicit FakePbx(Options options);
  FakePbx() : FakePbx(Options{}) {}

  std::uint16_t port() const { return server_->port(); }
  // The base URL of the PBX's HTTP server ("http://127.0.0.1:<port>", or https), without "/ari".
  std::string url() const;

  // The next request, whatever it is, gets this reply; several calls queue replies in order.
  void scriptNext(Scripted reply);
  // Every request with this method and path (as sent, e.g. "/ari/channels") gets this reply.
  void scriptRoute(std::string method, std::string path, Scripted reply);
  void clearScripts();

  // Every request received, in order of arrival.
  std::vector<ServerRequest> requests() const;
  std::size_t requestCount() const;

  PbxModel& model() { return model_; }
  std::uint64_t connectionsAccepted() const { return server_->connectionsAccepted(); }
  std::size_t openConnections() const { return server_->openConnections(); }

 private:
  ServerReply handle(const ServerRequest& req);
  ServerReply answer(const ServerRequest& req);
  bool authorized(const ServerRequest& req, const PbxModel::Params& query) const;

  const Options options_;
  PbxModel model_;
  mutable std::mutex mu_;
  std::deque<Scripted> next_;
  std::map<std::pair<std::string, std::string>, Scripted> routes_;
  std::vector<ServerRequest> requests_;
  std::unique_ptr<HttpTestServer> server_;  // last: stops serving before the rest goes away
};

}  // namespace testenv
