#pragma once
// A fake PBX for tests and simulators: the PBX's REST interface under /ari and its event
// WebSocket at /ari/events on 127.0.0.1, answering like the real one from a model of channels and
// bridges, recording every request, playing replies that a test scripts, and sending the events
// of a channel's life as the PBX does.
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
    // Serve https (and wss) with this certificate instead of plain http.
    std::optional<TestCertificate> tls{};
    // Answer every originated channel this long after its originate reply has been written, as
    // answer() does. None: channels stay as they are until told.
    std::optional<std::chrono::milliseconds> answerOriginated{};
  };

  explicit FakePbx(Options options);
  FakePbx() : FakePbx(Options{}) {}

  std::uint16_t port() const { return server_->port(); }
  // The base URL of the PBX's HTTP server ("http://127.0.0.1:<port>", or https), without "/ari".
  std::string url() const;

  // The next REST request, whatever it is, gets this reply; several calls queue replies in order.
  // WebSocket upgrade requests never take these (see scriptNextUpgrade).
  void scriptNext(Scripted reply);
  // Every request with this method and path (as sent, e.g. "/ari/channels") gets this reply.
  void scriptRoute(std::string method, std::string path, Scripted reply);
  void clearScripts();

  // Every request received, in order of arrival.
  std::vector<ServerRequest> requests() const;
  std::size_t requestCount() const;

  // The event WebSocket. An upgrade at /ari/events passes the PBX's checks (credentials from
  // Basic or "api_key", else 401; an upgrade; an "app", else 400) and registers the socket for
  // each application named; a socket that registers an application already held by another one
  // takes it over, and the other gets ApplicationReplaced.
  //
  // Every upgrade request at /ari/events, refused ones included, in order of arrival.
  std::vector<ServerRequest> eventHandshakes() const;
  // Every event socket accepted, in order, open or not.
  std::vector<std::shared_ptr<WebSocketPeer>> eventSockets() const;
  std::size_t openEventSockets() const;
  // The next upgrade request gets this reply instead of the PBX's own: a status refuses the
  // upgrade; a delay alone delays it. Several calls queue replies in order.
  void scriptNextUpgrade(Scripted reply);
  // Sends one event (a JSON text) to the socket that holds app; dropped while there is none, as
  // the PBX drops events of an inactive application. Whether it was sent.
  bool sendEvent(const std::string& app, std::string json);
  std::uint64_t droppedEvents() const;

  // A channel's life as the PBX plays it (see PbxModel), the events sent to the channel's
  // application. False for an unknown channel. An answer while the application has no socket
  // ends the channel without events and gives false, as the PBX hangs up a channel that its
  // application cannot take.
  bool ring(const std::string& channelId);
  bool answer(const std::string& channelId);
  bool remoteHangup(const std::string& channelId);
  bool busy(const std::string& channelId);
  bool noAnswer(const std::string& channelId);

  PbxModel& model() { return model_; }
  std::uint64_t connectionsAccepted() const { return server_->connectionsAccepted(); }
  std::size_t openConnections() const { return server_->openConnections(); }

 private:
  ServerReply handle(const ServerRequest& req);
  ServerReply answer(const ServerRequest& req);
  bool authorized(const ServerRequest& req, const PbxModel::Params& query) const;
  ServerReply events(const ServerRequest& req, const PbxModel::Params& query);
  void registerEventSocket(std::shared_ptr<WebSocketPeer> peer, std::vector<std::string> apps);
  bool deliver(PbxModel::Events events);

  const Options options_;
  PbxModel model_;
  mutable std::mutex mu_;
  std::deque<Scripted> next_;
  std::map<std::pair<std::string, std::string>, Scripted> routes_;
  std::vector<ServerRequest> requests_;
  std::deque<Scripted> nextUpgrade_;
  std::vector<std::shared_ptr<WebSocketPeer>> eventSockets_;
  std::map<std::string, std::shared_ptr<WebSocketPeer>> appSockets_;  // application to its socket
  std::uint64_t dropped_ = 0;
  std::unique_ptr<HttpTestServer> server_;  // last: stops serving before the rest goes away
};

}  // namespace testenv
