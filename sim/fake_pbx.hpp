#pragma once
// A fake PBX for tests and the simulator: the PBX's REST interface under /ari and its event
// WebSocket at /ari/events (on 127.0.0.1 unless told otherwise), answering like the real one from a
// model of channels and bridges, recording every request, playing replies that a test scripts, and
// sending the events of a channel's life as the PBX does.
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/http_test_server.hpp"
#include "sim/pbx_model.hpp"

namespace sim {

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
    // Serve https (and wss) with this context instead of plain http.
    std::shared_ptr<boost::asio::ssl::context> tls{};
    // Answer every originated channel this long after its originate reply has been written, as
    // answer() does. None: channels stay as they are until told.
    std::optional<std::chrono::milliseconds> answerOriginated{};
    // The events of what happens to an originated channel at once (the dialling hook's, and the
    // answer of answerOriginated, which then comes without its delay) are written on the event
    // socket before the originate's reply: the reply waits until they are, as a real PBX's
    // reply can come after them. The PBX never holds a reply back for its event socket, though:
    // a reply waits kEventsWait at most, and while the socket stays backed up (its reader does
    // not read) replies go at once, their events following once they can.
    bool eventsFirst = false;
    std::string host = "127.0.0.1";  // where to listen: an address or a name
    std::uint16_t port = 0;          // 0: any free port
    // Every REST reply (not the event socket's upgrade) is written this long after its request
    // was read, holding only its own connection: a PBX under load.
    std::chrono::milliseconds latency{0};
    // Keep every request and every event socket for the accessors below. A long-running
    // simulator turns this off so that nothing grows.
    bool record = true;
    // Every StasisStart is sent twice in a row, as a relay that delivers at least once may.
    bool repeatStasisStart = false;
  };

  // What a simulator adds: phones behind the endpoints, and a log. Each hook may be empty; they
  // run on the server's threads and must not block.
  struct Hooks {
    // Whether an endpoint exists; an originate to one that does not answers 500. It must not
    // call into the model.
    std::function<bool(const std::string& endpoint)> endpointExists;
    // A channel was originated and its reply written (with eventsFirst: before its reply is
    // written): dialing starts.
    std::function<void(const PbxModel::Channel&)> dialling;
    // A channel was hung up through the REST interface; it is gone.
    std::function<void(const std::string& channelId)> hungUp;
    // A request and the reply it gets (with acceptWebSocket set for an accepted upgrade).
    std::function<void(const ServerRequest&, const ServerReply&)> served;
    // An event sent to its application's socket, or dropped for want of one; called in the
    // order of sending, so it must not call into the fake PBX.
    std::function<void(const PbxModel::Event&, bool delivered)> event;
    // The event socket of app is backed up (eventsFirst: an originate reply waited kEventsWait
    // for its events; until the socket drains, replies go before their events), or has drained.
    std::function<void(const std::string& app, bool backedUp)> backlog;
  };

  // How long an originate's reply waits at most for its events to be written (eventsFirst):
  // the PBX's own time limit for a write on an event socket.
  static constexpr std::chrono::milliseconds kEventsWait{100};

  explicit FakePbx(Options options);
  FakePbx() : FakePbx(Options{}) {}

  void setHooks(Hooks hooks);
  // Why it does not serve, when it could not listen (see HTTPTestServer).
  const std::optional<std::pair<Listener::Failure, std::string>>& listenFailure() const {
    return server_->listenFailure();
  }
  // The executor of the server's threads, and a way to stop them before destruction.
  boost::asio::any_io_executor executor() { return server_->executor(); }
  void stop() { server_->stop(); }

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
  // Originate replies that went before their events were written, the event socket being backed
  // up (eventsFirst).
  std::uint64_t repliesBeforeEvents() const;

  // A channel's life as the PBX plays it: a step of the model (PbxModel::dial, ring,
  // remoteHangup, busy or noAnswer), its events sent to the channel's application. False for an
  // unknown channel.
  using Step = PbxModel::Events (PbxModel::*)(const std::string& channelId);
  bool play(Step step, const std::string& channelId);
  // The phone answers. An answer while the application has no socket ends the channel without
  // events and gives false, as the PBX hangs up a channel that its application cannot take.
  bool answer(const std::string& channelId);
  // The channel sends a blind transfer to exten (see PbxModel::blindTransfer): the Local channel
  // that takes its place, or none when there is none (an unknown channel, an invalid transfer).
  std::optional<PbxModel::Channel> blindTransfer(const std::string& channelId,
                                                 const std::string& exten);

  PbxModel& model() { return model_; }
  std::uint64_t connectionsAccepted() const { return server_->connectionsAccepted(); }
  std::size_t openConnections() const { return server_->openConnections(); }

 private:
  ServerReply handle(const ServerRequest& req);
  ServerReply replyScripted(const ServerRequest& req, Scripted script);
  ServerReply answer(const ServerRequest& req);
  bool authorized(const ServerRequest& req, const PbxModel::Params& query) const;
  ServerReply events(const ServerRequest& req, const PbxModel::Params& query);
  ServerReply originate(const ServerRequest& req, const PbxModel::Params& query);
  void holdForEvents(std::shared_ptr<WebSocketPeer> socket, std::string app,
                     std::function<void()> ready);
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
  std::uint64_t repliesBeforeEvents_ = 0;
  std::set<std::shared_ptr<WebSocketPeer>> backedUp_;  // event sockets that replies do not wait for
  Hooks hooks_;
  std::unique_ptr<HTTPTestServer> server_;  // last: stops serving before the rest goes away
};

}  // namespace sim
