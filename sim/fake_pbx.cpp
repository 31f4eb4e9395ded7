/*
 * Answers ARI requests over HTTP and pushes channel events to clients over WebSockets, for tests
 * that need a PBX. The server passes a request to handle, which uses a scripted reply if one
 * matches and otherwise answer, which checks credentials and routes to model_. Events the model
 * emits go through deliver to the socket that last registered for their application. mu_ guards
 * the hooks, scripts, request log, socket tables and counters. It is released before calls into
 * model_, because the model's event sink is deliver, which takes mu_ itself.
 */
#include "sim/fake_pbx.hpp"

#include <strings.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <string_view>

#include "common/json_value.hpp"
#include "common/percent.hpp"

namespace sim {
namespace {

// Lenient decoder: it stops at the first '=', drops leftover bits and gives nullopt only for a
// character outside the alphabet. "YTpi" has the values 24, 19, 41, 34, which regroup to 0x61 0x3A
// 0x62, "a:b".
std::optional<std::string> base64Decode(std::string_view s) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    // Bits already emitted stay in the upper part of acc. They shift out harmlessly, since
    // unsigned arithmetic wraps and the push below masks to one byte.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Splits before decoding, so an encoded slash stays inside its segment: "channels/a%2Fb" gives
// "channels" and "a/b". A slash at the end adds no empty segment, but a doubled one in the middle
// does.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    out.push_back(percentDecode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

ServerReply invalidMethod(std::string allow) {
  ServerReply r = PbxModel::error(405, "Method Not Allowed", "Invalid method");
  r.headers.emplace_back("Allow", std::move(allow));
  return r;
}

}  // namespace

// A repeated name keeps its last value: "app=a&app=b" leaves app as "b".
PbxModel::Params decodePbxQuery(std::string_view query) {
  PbxModel::Params out;
  forEachQueryPair(query, [&out](std::string name, std::string value) {
    out[std::move(name)] = std::move(value);
  });
  return out;
}

// The sink and options are in place before the server is made, because handle can be called as
// soon as the server exists.
FakePbx::FakePbx(Options options) : options_(std::move(options)) {
  model_.setEventSink([this](PbxModel::Events e) { deliver(std::move(e)); });
  HTTPTestServer::Options so;
  so.idleTimeout = options_.idleTimeout;
  so.threads = options_.threads;
  so.tls = options_.tls;
  so.host = options_.host;
  so.port = options_.port;
  server_ =
      std::make_unique<HTTPTestServer>([this](const ServerRequest& r) { return handle(r); }, so);
}

std::string FakePbx::url() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  return (options_.tls ? "https://" : "http://") +
         (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port());
}

void FakePbx::setHooks(Hooks hooks) {
  // Must come before the move below, which would leave endpointExists empty.
  model_.setEndpointCheck(hooks.endpointExists);
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

// Queued replies are used once each, in order, and go before any route script.
void FakePbx::scriptNext(Scripted reply) {
  std::lock_guard lock(mu_);
  next_.push_back(std::move(reply));
}

// Unlike a queued reply, this one keeps answering its method and path until it is replaced or
// cleared.
void FakePbx::scriptRoute(std::string method, std::string path, Scripted reply) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakePbx::clearScripts() {
  std::lock_guard lock(mu_);
  next_.clear();
  routes_.clear();
}

std::vector<ServerRequest> FakePbx::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakePbx::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

ServerReply FakePbx::handle(const ServerRequest& req) {
  std::optional<Scripted> script;
  decltype(Hooks::served) served;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called after it, so the hook may call back into this object.
    served = hooks_.served;
    // Without options_.record the log stays empty, and so do requests(), requestCount() and
    // eventHandshakes().
    if (options_.record) requests_.push_back(req);
    // Upgrades have their own queue, so a client reconnecting its event socket does not use up a
    // reply meant for its next plain request. Route scripts apply to both kinds.
    auto& queue = req.webSocketUpgrade ? nextUpgrade_ : next_;
    if (!queue.empty()) {
      script = std::move(queue.front());
      queue.pop_front();
    } else if (auto it = routes_.find({req.method, std::string(req.path())}); it != routes_.end()) {
      script = it->second;
    }
  }
  ServerReply r = script ? replyScripted(req, std::move(*script)) : answer(req);
  // The latency comes on top of a scripted delay; upgrades are not slowed by it.
  if (!req.webSocketUpgrade) r.delay += options_.latency;
  if (served) served(req, r);
  return r;
}

// With a status, the script is the whole reply and the model is not touched. With neither a status
// nor closeWithoutReply, the request is really carried out and the script only adds to the reply,
// so a script holding just a delay on POST /ari/channels still creates the channel.
ServerReply FakePbx::replyScripted(const ServerRequest& req, Scripted script) {
  ServerReply r;
  if (script.status) {
    r.status = *script.status;
    r.body = std::move(script.body);
    r.headers = std::move(script.headers);
    if (r.headers.empty() && !r.body.empty()) r.headers = {{"Content-Type", "application/json"}};
  } else if (!script.closeWithoutReply) {
    r = answer(req);
  }
  r.delay = script.delay;
  r.closeWithoutReply = script.closeWithoutReply;
  r.raw = std::move(script.raw);
  return r;
}

// An Authorization header decides alone: if it is malformed or of another scheme, api_key is not
// tried.
bool FakePbx::authorized(const ServerRequest& req, const PbxModel::Params& query) const {
  std::optional<std::string> credentials;
  if (auto h = req.header("Authorization")) {
    std::string_view v = *h;
    // The length check comes first because the view need not end in a null byte, and strncasecmp
    // must not read past it.
    if (v.size() > 6 && ::strncasecmp(v.data(), "Basic ", 6) == 0)
      credentials = base64Decode(v.substr(6));
  } else if (auto k = query.find("api_key"); k != query.end()) {
    credentials = k->second;
  }
  if (!credentials) return false;
  // Splits at the first colon, so a password may hold colons: "u:p:q" is user "u" with password
  // "p:q". An empty password is refused even if the options have one.
  auto colon = credentials->find(':');
  if (colon == std::string::npos || colon + 1 == credentials->size()) return false;
  return credentials->substr(0, colon) == options_.user &&
         credentials->substr(colon + 1) == options_.password;
}

// The PBX's own answer: authentication, then the route.
ServerReply FakePbx::answer(const ServerRequest& req) {
  const auto query = decodePbxQuery(req.query());
  if (!authorized(req, query)) {
    ServerReply r = PbxModel::error(401, "Unauthorized", "Authentication required");
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Asterisk REST Interface\"");
    return r;
  }
  std::string_view path = req.path();
  if (!path.starts_with("/ari/")) return PbxModel::error(404, "Not Found", "Resource not found");
  path.remove_prefix(5);
  // Checked before splitting, since segments drops the empty tail and "channels/" would otherwise
  // pass for "channels".
  if (path.ends_with('/')) {
    path.remove_suffix(1);
    return PbxModel::error(404, "Not Found",
                           "ARI URLs do not end with a slash. Try /ari/" + std::string(path));
  }
  const auto seg = segments(path);
  const std::string& m = req.method;
  // Goes ahead of any method check here because events makes its own.
  if (seg.size() == 1 && seg[0] == "events") return events(req, query);
  if (seg.size() == 1 && seg[0] == "channels") {
    if (m == "POST") return originate(req, query);
    if (m == "GET") return model_.listChannels();
    return invalidMethod("GET,POST");
  }
  if (seg.size() == 2 && seg[0] == "channels") {
    if (m == "GET") return model_.getChannel(seg[1]);
    if (m == "DELETE") {
      ServerReply r = model_.hangup(seg[1]);
      decltype(Hooks::hungUp) hungUp;
      {
        std::lock_guard lock(mu_);
        hungUp = hooks_.hungUp;
      }
      // Only a hangup that succeeded is reported, with the decoded channel id and mu_ released.
      if (r.status == 204 && hungUp) hungUp(seg[1]);
      return r;
    }
    return invalidMethod("GET,DELETE");
  }
  if (seg.size() == 1 && seg[0] == "bridges") {
    if (m == "POST") return model_.createBridge(query);
    if (m == "GET") return model_.listBridges();
    return invalidMethod("GET,POST");
  }
  if (seg.size() == 2 && seg[0] == "bridges") {
    if (m == "DELETE") return model_.destroyBridge(seg[1]);
    return invalidMethod("DELETE");
  }
  if (seg.size() == 3 && seg[0] == "bridges" && seg[2] == "addChannel") {
    if (m == "POST") return model_.addChannel(seg[1], query);
    return invalidMethod("POST");
  }
  return PbxModel::error(404, "Not Found", "Resource not found");
}

// POST /ari/channels, after the credentials were accepted: the channel, then dialing, after
// the reply or (eventsFirst) before it.
ServerReply FakePbx::originate(const ServerRequest& req, const PbxModel::Params& query) {
  // A body that is not JSON is refused before any parameter is looked at.
  if (!req.body.empty() && json::parse(req.body).err)
    return PbxModel::error(400, "Bad Request", "Error parsing request body");
  ServerReply r = model_.originate(query, req.body);
  decltype(Hooks::dialling) dialling;
  {
    std::lock_guard lock(mu_);
    dialling = hooks_.dialling;
  }
  if (r.status != 200 || !(options_.answerOriginated || dialling)) return r;
  // Made into a string of its own within this statement, because the parsed document is a
  // temporary and start may run after r has been handed on.
  std::string id(json::parse(r.body).value.stringMember("id"));
  auto start = [this, id, dialling] {
    // Looks the channel up again when it runs, as it may have been hung up since the reply was
    // built.
    if (auto c = model_.channel(id); c && dialling) dialling(*c);
    if (options_.answerOriginated) answer(id);
  };
  if (!options_.eventsFirst) {
    r.afterReply = std::move(start);
    // Zero applies when only the dialling hook is set and nothing is to be answered.
    r.afterReplyDelay = options_.answerOriginated.value_or(std::chrono::milliseconds(0));
    return r;
  }
  // Runs before the hold is set up below, so that the flush covers the events sent here.
  start();
  // The events went to the socket of the channel's application, if it has one; the reply waits
  // until they are written, unless that socket is backed up.
  std::shared_ptr<WebSocketPeer> socket;
  const auto app = query.find("app");
  bool backedUp = false;
  if (app != query.end()) {
    std::lock_guard lock(mu_);
    if (auto it = appSockets_.find(app->second); it != appSockets_.end()) socket = it->second;
    // A socket already marked as backed up is not waited for again; the reply goes out at once and
    // is counted as overtaking its events.
    backedUp = socket && backedUp_.count(socket);
    if (backedUp) ++repliesBeforeEvents_;
  }
  if (socket && !backedUp)
    r.beforeReply = [this, socket, app = app->second](std::function<void()> ready) {
      holdForEvents(socket, app, std::move(ready));
    };
  return r;
}

// Calls ready once the socket has written what was sent to it so far, or after kEventsWait,
// whichever comes first (the timer also stands in for a write that never ends, the socket
// closing or the server stopping first); in the second case the socket counts as backed up until
// that write is done.
void FakePbx::holdForEvents(std::shared_ptr<WebSocketPeer> socket, std::string app,
                            std::function<void()> ready) {
  // Shared by the flush callback and the timer callback, whichever comes first; the shared pointer
  // keeps the timer alive until both are done with it.
  struct Hold {
    Hold(const boost::asio::any_io_executor& ex, std::function<void()> r)
        : ready(std::move(r)), timer(ex, kEventsWait) {}
    std::mutex mu;
    std::function<void()> ready;
    boost::asio::steady_timer timer;
  };
  auto hold = std::make_shared<Hold>(executor(), std::move(ready));
  // Takes ready out under the lock, so it runs at most once. Returns true only to the caller that
  // ran it, which is how the timer learns that it won.
  auto release = [hold] {
    std::lock_guard lock(hold->mu);
    auto ready = std::exchange(hold->ready, nullptr);
    if (ready) ready();
    return static_cast<bool>(ready);
  };
  auto backlog = [this, socket, app](bool backedUp) {
    decltype(Hooks::backlog) hook;
    {
      std::lock_guard lock(mu_);
      if (backedUp) ++repliesBeforeEvents_;
      // Several replies can be held on one socket, so the hook is called only when the set really
      // changes, not for each hold that times out.
      const bool changed = backedUp ? backedUp_.insert(socket).second : backedUp_.erase(socket) > 0;
      if (changed) hook = hooks_.backlog;
    }
    if (hook) hook(app, backedUp);
  };
  // The mark is removed on every finished flush. If the socket was not marked, erase finds nothing
  // and no hook is called.
  socket->flush([release, backlog] {
    release();
    backlog(false);
  });
  // The timer is left to run out rather than cancelled from the socket's thread.
  hold->timer.async_wait([hold, release, backlog](const boost::system::error_code&) {
    if (release()) backlog(true);
  });
}

// GET /ari/events, after the credentials were accepted: the upgrade, or the PBX's refusals.
ServerReply FakePbx::events(const ServerRequest& req, const PbxModel::Params& query) {
  if (req.method != "GET") return invalidMethod("GET");
  // A plain GET is told to upgrade before its app parameter is looked at.
  if (!req.webSocketUpgrade) {
    ServerReply r;
    r.status = 426;
    r.reason = "Upgrade Required";
    return r;
  }
  auto app = query.find("app");
  if (app == query.end() || app->second.empty()) {
    ServerReply r;
    r.status = 400;
    r.reason = "Bad Request";
    r.headers = {{"Content-Type", "text/html"}};
    r.body =
        "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n<html><head>\r\n"
        "<title>400 Bad Request</title>\r\n</head><body>\r\n<h1>Bad Request</h1>\r\n"
        "<p>HTTP request is missing param: [app]</p>\r\n</body></html>\r\n";
    return r;
  }
  std::vector<std::string> apps;
  std::string_view list = app->second;
  // Empty names are skipped: ",a,,b" registers "a" and "b".
  while (!list.empty()) {
    auto comma = list.find(',');
    if (comma != 0) apps.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  ServerReply r;
  // Captures apps by value: the callback runs after this call, when query and the views into it
  // are gone.
  r.acceptWebSocket = [this, apps](std::shared_ptr<WebSocketPeer> peer) {
    registerEventSocket(std::move(peer), apps);
  };
  return r;
}

void FakePbx::registerEventSocket(std::shared_ptr<WebSocketPeer> peer,
                                  std::vector<std::string> apps) {
  std::lock_guard lock(mu_);
  // When recording, closed sockets are kept so that eventSockets() can still show them.
  if (!options_.record) std::erase_if(eventSockets_, [](const auto& p) { return !p->isOpen(); });
  std::erase_if(backedUp_, [](const auto& p) { return !p->isOpen(); });
  eventSockets_.push_back(peer);
  for (auto& app : apps) {
    auto& holder = appSockets_[app];
    // The newest socket takes over the application and the old one is told so. Comparing with peer
    // keeps a list such as "a,a" from notifying the socket about itself.
    if (holder && holder != peer && holder->isOpen())
      holder->sendText(PbxModel::eventJSON("ApplicationReplaced", app, ""));
    holder = peer;
  }
}

std::vector<ServerRequest> FakePbx::eventHandshakes() const {
  std::lock_guard lock(mu_);
  std::vector<ServerRequest> out;
  // Includes handshakes that were refused, since handle records a request before answering it.
  for (const auto& r : requests_)
    if (r.webSocketUpgrade && r.path() == "/ari/events") out.push_back(r);
  return out;
}

std::vector<std::shared_ptr<WebSocketPeer>> FakePbx::eventSockets() const {
  std::lock_guard lock(mu_);
  return eventSockets_;
}

std::size_t FakePbx::openEventSockets() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(eventSockets_.begin(), eventSockets_.end(),
                                                [](const auto& p) { return p->isOpen(); }));
}

void FakePbx::scriptNextUpgrade(Scripted reply) {
  std::lock_guard lock(mu_);
  nextUpgrade_.push_back(std::move(reply));
}

// Bypasses the model: the text goes out as given, and the model's state does not change.
bool FakePbx::sendEvent(const std::string& app, std::string json) {
  return deliver({{app, std::move(json)}});
}

std::uint64_t FakePbx::droppedEvents() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t FakePbx::repliesBeforeEvents() const {
  std::lock_guard lock(mu_);
  return repliesBeforeEvents_;
}

// Sends each event to the socket of its application, in order; true when all went out.
bool FakePbx::deliver(PbxModel::Events events) {
  // Held for the whole batch, so events from different threads do not interleave within it and a
  // socket cannot be replaced halfway.
  std::lock_guard lock(mu_);
  bool all = true;
  for (auto& e : events) {
    auto it = appSockets_.find(e.app);
    bool sent = it != appSockets_.end() && it->second->sendText(e.json);
    // Sends the same text a second time. The match is on exact text, without blanks around the
    // colon, and sent then tells the outcome of the second copy.
    if (sent && options_.repeatStasisStart && e.json.find(R"("type":"StasisStart")") != e.json.npos)
      sent = it->second->sendText(e.json);
    if (!sent) {
      ++dropped_;
      all = false;
    }
    // Called for undelivered events too, and with mu_ held, unlike the hooks that are copied out
    // first.
    if (hooks_.event) hooks_.event(e, sent);
  }
  return all;
}

bool FakePbx::play(Step step, const std::string& channelId) {
  auto events = (model_.*step)(channelId);
  // No events means the step did not apply to this channel. True means only that it did, not that
  // a socket got the events.
  if (events.empty()) return false;
  deliver(std::move(events));
  return true;
}

bool FakePbx::answer(const std::string& channelId) {
  auto c = model_.channel(channelId);
  if (!c) return false;
  bool active;
  {
    std::lock_guard lock(mu_);
    auto it = appSockets_.find(c->app);
    active = it != appSockets_.end() && it->second->isOpen();
  }
  // With no open socket for its application, the channel is removed from the model instead of
  // being answered.
  if (!active) {
    model_.vanish(channelId);
    return false;
  }
  deliver(model_.answer(channelId));
  return true;
}

std::optional<PbxModel::Channel> FakePbx::blindTransfer(const std::string& channelId,
                                                        const std::string& exten) {
  std::string localId;
  auto events = model_.blindTransfer(channelId, exten, localId);
  // Delivered before localId is checked, so events the model gives for a transfer that made no
  // local channel still go out.
  deliver(std::move(events));
  if (localId.empty()) return std::nullopt;
  return model_.channel(localId);
}

}  // namespace sim
