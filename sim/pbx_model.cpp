/*
 * Keeps the channels and bridges of a simulated PBX in memory and writes the replies and events
 * its clients see. Requests such as originate or addChannel change the maps and return a finished
 * ServerReply, while the steps of a phone, such as ring or busy, change a channel and return
 * events as JSON text for the caller to deliver. A channel starts Down and enters the application
 * through answer or enterStasis; only then can it join a bridge. The public calls on the maps take
 * mu_ themselves, and the helpers they share expect it held.
 */
#include "sim/pbx_model.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <utility>

#include "common/json_value.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace sim {
namespace {

std::string param(const PbxModel::Params& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

// "Name <number>", "\"Name\" <number>", a bare number, or a bare name.
void parseCallerId(std::string_view text, std::string& name, std::string& number) {
  // "\"Desk\" <1001>" gives the name Desk and the number 1001. The search for '>' starts at the
  // '<', so one that stands earlier in the name does not end the number.
  auto open = text.find('<');
  auto close = text.find('>', open == std::string_view::npos ? 0 : open);
  if (open != std::string_view::npos && close != std::string_view::npos) {
    number = std::string(trim(text.substr(open + 1, close - open - 1), " "));
    std::string_view n = trim(text.substr(0, open), " ");
    if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
    name = std::string(n);
    return;
  }
  text = trim(text, " ");
  // Only one field is set and the other keeps its value, empty for a new channel: "+4912" is a
  // number, "Desk 12" a name because of its letters.
  bool digits = !text.empty() && text.find_first_not_of("0123456789*#+") == std::string_view::npos;
  (digits ? number : name) = std::string(text);
}

void appendMember(std::string& out, std::string_view key, std::string_view value, bool first) {
  json::appendKey(out, key, first);
  json::appendString(out, value);
}

void appendParty(std::string& out, std::string_view key, const PbxModel::Channel& c) {
  json::appendKey(out, key, false);
  out.push_back('{');
  appendMember(out, "name", c.callerName, true);
  appendMember(out, "number", c.callerNumber, false);
  out.push_back('}');
}

std::string uuid() {
  static std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t a = gen(), b = gen();
  a = (a & ~0xF000ULL) | 0x4000ULL;                         // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  // 36 characters and the closing zero. The first value fills the groups of 8, 4 and 4 digits, the
  // second those of 4 and 12, so the third group starts with 4 and the fourth with 8, 9, a or b.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buf;
}

ServerReply json200(std::string body) {
  ServerReply r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

ServerReply noContent() {
  ServerReply r;
  r.status = 204;
  return r;
}

}  // namespace

std::string pbxTimestamp() {
  auto now = std::chrono::system_clock::now();
  // strftime knows whole seconds only, so the milliseconds are taken apart, from the same reading
  // of the clock. 7 ms end the text as ".007+0000"; the offset is fixed because gmtime_r gives
  // UTC.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d+0000", static_cast<int>(ms.count()));
  return buf;
}

ServerReply PbxModel::error(unsigned status, std::string reason, std::string_view message) {
  ServerReply r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = "{";
  appendMember(r.body, "message", message, true);
  r.body.push_back('}');
  return r;
}

// A snapshot: build it at the moment whose state it should show. It does not say which bridge the
// channel is in, so joining or leaving one does not change the text.
std::string PbxModel::channelJSON(const Channel& c) {
  std::string out = "{";
  appendMember(out, "id", c.id, true);
  appendMember(out, "name", c.name, false);
  appendMember(out, "state", c.state, false);
  appendMember(out, "protocol_id", "", false);
  appendParty(out, "caller", c);
  appendParty(out, "connected", c);
  appendMember(out, "accountcode", "", false);
  out.append(",\"dialplan\":{\"context\":\"default\"");
  appendMember(out, "exten", c.dialplanExten, false);
  out.append(",\"priority\":1");
  appendMember(out, "app_name", c.dialplanApp, false);
  appendMember(out, "app_data", c.dialplanAppData, false);
  out.push_back('}');
  appendMember(out, "creationtime", c.creationtime, false);
  appendMember(out, "language", "en", false);
  // The variables set at originate, as a PBX configured to show them (ari.conf channelvars)
  // reports them in every snapshot; left out when there are none.
  if (!c.variables.empty()) {
    json::appendKey(out, "channelvars", false);
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : c.variables)
      appendMember(out, name, value, std::exchange(first, false));
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string PbxModel::bridgeJSON(const Bridge& b) {
  // The type is searched, not compared, so a list such as "holding,dtmf_events" counts as holding
  // too; without that word the bridge is reported as mixing.
  const bool holding = b.type.find("holding") != std::string::npos;
  std::string out = "{";
  appendMember(out, "id", b.id, true);
  appendMember(out, "technology", holding ? "holding_bridge" : "simple_bridge", false);
  appendMember(out, "bridge_type", holding ? "holding" : "mixing", false);
  appendMember(out, "bridge_class", "stasis", false);
  appendMember(out, "creator", "Stasis", false);
  appendMember(out, "name", b.name, false);
  json::appendKey(out, "channels", false);
  out.push_back('[');
  for (std::size_t i = 0; i < b.channels.size(); ++i) {
    if (i) out.push_back(',');
    json::appendString(out, b.channels[i]);
  }
  out.push_back(']');
  appendMember(out, "creationtime", b.creationtime, false);
  appendMember(out, "video_mode", "none", false);
  out.push_back('}');
  return out;
}

// The channel variables of an originate body: {"variables":{"NAME":"value" or
// {"value":"...","report_events":bool}}}. False when the body is no such object.
static bool bodyVariables(std::string_view body, std::map<std::string, std::string>& out) {
  // No body, a null body and a body without variables are alike: nothing to set and no error.
  if (body.empty()) return true;
  auto doc = json::parse(body);
  if (doc.err || !(doc.value.isObject() || doc.value.isNull())) return false;
  const JSONValue* vars = doc.value.find("variables");
  if (!vars || vars->isNull()) return true;
  const JSONValue::Object* members = vars->asObject();
  if (!members) return false;
  // Stops at the first value of another kind, such as a number. Earlier members are then already
  // in out, so the caller has to drop it on false, as originate does.
  for (const auto& [name, value] : *members) {
    if (const std::string* text = value.asString())
      out[name] = *text;
    else if (const JSONValue* v = value.find("value"); v && v->asString())
      out[name] = *v->asString();
    else
      return false;
  }
  return true;
}

// The "timeout" of an originate: an integer; -1 rings without limit, other values below 1 (and
// anything that is no integer) mean the default.
static std::optional<int> ringTimeout(const std::string& text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number: "30" gives 30, while "30s", "", "0" and "-5" give no value.
  if (ec != std::errc() || end != text.data() + text.size() || (n < 1 && n != -1))
    return std::nullopt;
  return n;
}

// Creates the channel in state Down and returns no events; dial, ring and answer move it on later.
// The order of the checks decides which error a request with several mistakes gets. Those that
// look only at the request come before the lock, those that need the model's state after it.
ServerReply PbxModel::originate(const Params& q, std::string_view body) {
  const std::string endpoint = param(q, "endpoint");
  const std::string channelId = param(q, "channelId");
  if (channelId.size() > 149 || param(q, "otherChannelId").size() > 149)
    return error(400, "Bad Request", "Uniqueid length exceeds maximum of 149");
  if (endpoint.empty()) return error(400, "Bad Request", "Endpoint must be specified");
  auto slash = endpoint.find('/');
  // Needs text on both sides of the slash: "PJSIP/1001" passes, "/1001" and "PJSIP/" fail.
  if (slash == std::string::npos || slash == 0 || slash + 1 == endpoint.size())
    return error(400, "Bad Request", "Invalid endpoint specified");
  if (param(q, "app").empty() && param(q, "extension").empty())
    return error(400, "Bad Request", "Application or extension must be specified");
  std::map<std::string, std::string> variables;
  if (!bodyVariables(body, variables))
    return error(400, "Bad Request",
                 "Each value in 'variables' must be a string or an object with 'value' and "
                 "optional 'report_events'");

  std::lock_guard lock(mu_);
  const std::string tech = endpoint.substr(0, slash);
  // Answered before a duplicate id is looked for. endpointCheck_ runs with mu_ held, which keeps
  // other threads out of the model for as long as it takes.
  if ((tech != "PJSIP" && tech != "Local") || refused_.count(endpoint) ||
      (endpointCheck_ && !endpointCheck_(endpoint))) {
    ServerReply r;
    r.status = 500;
    r.reason = "Internal Server Error";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"error":"Allocation failed"})";
    return r;
  }
  if (!channelId.empty() && channels_.count(channelId))
    return error(409, "Conflict", "Channel with given unique ID already exists");

  Channel c;
  if (channelId.empty()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    c.id = std::to_string(secs) + "." + std::to_string(++channelSeq_);
  } else {
    c.id = channelId;
  }
  char suffix[16];
  // Keeps the names of two channels to one endpoint apart: a counter value of 26 gives
  // "PJSIP/1001-0000001a".
  std::snprintf(suffix, sizeof suffix, "-%08x", ++nameSeq_);
  c.name = endpoint + suffix;
  c.state = "Down";
  parseCallerId(param(q, "callerId"), c.callerName, c.callerNumber);
  c.creationtime = pbxTimestamp();
  c.variables = std::move(variables);
  c.app = param(q, "app");
  c.endpoint = endpoint;
  c.timeout = ringTimeout(param(q, "timeout"));
  // Written before the move below takes the contents of c.
  auto reply = channelJSON(c);
  channels_.emplace(c.id, std::move(c));
  return json200(std::move(reply));
}

// A hang-up through the REST interface: 204 at once, then the events of a soft hang-up.
ServerReply PbxModel::hangup(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return error(404, "Not Found", "Channel not found");
  Events events;
  if (c->second.local) {
    events = localEnded(c, "\"cause\":16,\"soft\":true");
  } else {
    // Built first because it needs the channel's snapshot, and destroyed erases the channel and
    // makes c invalid. The empty dial status leaves out the Dial event.
    events = {{c->second.app,
               eventJSON("ChannelHangupRequest", c->second.app,
                         "\"cause\":16,\"soft\":true,\"channel\":" + channelJSON(c->second))}};
    for (auto& e : destroyed(c, 16, "Normal Clearing", "")) events.push_back(std::move(e));
  }
  ServerReply r = noContent();
  // The closure holds its own copy of the sink, so a later setEventSink does not redirect this
  // hang-up. Without a sink the events are dropped, but the channel is gone all the same.
  if (sink_) r.afterReply = [sink = sink_, events = std::move(events)] { sink(events); };
  return r;
}

ServerReply PbxModel::createBridge(const Params& q) {
  std::lock_guard lock(mu_);
  Bridge b;
  b.id = param(q, "bridgeId");
  // An id chosen by the client must be free; a second bridge under it is refused instead of
  // replacing the first.
  if (!b.id.empty() && bridges_.count(b.id))
    return error(409, "Conflict", "Bridge with id '" + b.id + "' already exists");
  if (b.id.empty()) b.id = uuid();
  b.type = param(q, "type");
  if (b.type.empty()) b.type = "mixing";
  b.name = param(q, "name");
  b.creationtime = pbxTimestamp();
  auto body = bridgeJSON(b);
  bridges_.emplace(b.id, std::move(b));
  return json200(std::move(body));
}

ServerReply PbxModel::addChannel(const std::string& bridgeId, const Params& q) {
  std::lock_guard lock(mu_);
  auto b = bridges_.find(bridgeId);
  if (b == bridges_.end()) return error(404, "Not found", "Bridge not found");
  const std::string channelId = param(q, "channel");
  if (channelId.empty()) return error(400, "Bad Request", "Missing parameter channel");
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return error(400, "Bad Request", "Channel not found");
  if (!c->second.inStasis)
    return error(422, "Unprocessable Entity", "Channel not in Stasis application");
  // Leaving first keeps the channel in one bridge at most and listed there once: added again to
  // its own bridge, it moves to the end of the list. b stays valid, since only the list of
  // channels changes.
  leaveBridge(c->second);
  c->second.bridge = bridgeId;
  b->second.channels.push_back(channelId);
  return noContent();
}

ServerReply PbxModel::destroyBridge(const std::string& bridgeId) {
  std::lock_guard lock(mu_);
  auto b = bridges_.find(bridgeId);
  if (b == bridges_.end()) return error(404, "Not found", "Bridge not found");
  // The channels live on without a bridge. If they kept the id, they would seem to belong to a
  // later bridge created under the same one.
  for (const std::string& id : b->second.channels)
    if (auto c = channels_.find(id); c != channels_.end()) c->second.bridge.clear();
  bridges_.erase(b);
  return noContent();
}

// Takes the channel out of the bridge it is in (mu_ held).
void PbxModel::leaveBridge(Channel& c) {
  // Channel::bridge and Bridge::channels record the same fact from two sides and have to change
  // together. For a channel in no bridge this does nothing.
  if (c.bridge.empty()) return;
  if (auto b = bridges_.find(c.bridge); b != bridges_.end()) std::erase(b->second.channels, c.id);
  c.bridge.clear();
}

ServerReply PbxModel::getChannel(const std::string& channelId) const {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return error(404, "Not Found", "Channel not found");
  return json200(channelJSON(c->second));
}

ServerReply PbxModel::listChannels() const {
  std::lock_guard lock(mu_);
  std::string out = "[";
  // The opening bracket alone has size 1, so a comma comes before each entry but the first. The
  // list is built under one lock and shows a single moment.
  for (const auto& [id, c] : channels_) {
    if (out.size() > 1) out.push_back(',');
    out += channelJSON(c);
  }
  out.push_back(']');
  return json200(std::move(out));
}

ServerReply PbxModel::listBridges() const {
  std::lock_guard lock(mu_);
  std::string out = "[";
  for (const auto& [id, b] : bridges_) {
    if (out.size() > 1) out.push_back(',');
    out += bridgeJSON(b);
  }
  out.push_back(']');
  return json200(std::move(out));
}

// Puts a channel into the application without the events that answer returns; false means there is
// no such channel.
bool PbxModel::enterStasis(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return false;
  c->second.state = "Up";
  c->second.inStasis = true;
  return true;
}

void PbxModel::setEventSink(EventSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

// members is appended as it stands, so it must be finished JSON members without a comma at either
// end, such as "\"cause\":16".
std::string PbxModel::eventJSON(std::string_view type, std::string_view app,
                                std::string_view members) {
  std::string out = "{";
  appendMember(out, "type", type, true);
  appendMember(out, "timestamp", pbxTimestamp(), false);
  appendMember(out, "application", app, false);
  appendMember(out, "asterisk_id", kAsteriskId, false);
  if (!members.empty()) {
    out.push_back(',');
    out.append(members);
  }
  out.push_back('}');
  return out;
}

namespace {

std::string channelMember(const PbxModel::Channel& c) {
  return "\"channel\":" + PbxModel::channelJSON(c);
}

// The Dial event of an originated channel: no caller, the channel as the peer.
std::string dialEvent(const PbxModel::Channel& c, std::string_view status) {
  std::string m;
  json::appendKey(m, "dialstatus", true);
  json::appendString(m, status);
  json::appendKey(m, "dialstring", false);
  json::appendString(m, c.endpoint.substr(c.endpoint.find('/') + 1));
  json::appendKey(m, "forward", false);
  json::appendString(m, "");
  m += ",\"peer\":" + PbxModel::channelJSON(c);
  return PbxModel::eventJSON("Dial", c.app, m);
}

}  // namespace

// The empty status marks the start of dialling. An unknown id gives no events, here and in the
// steps below, so a phone may act late on a channel that was already hung up.
PbxModel::Events PbxModel::dial(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return {};
  return {{c->second.app, dialEvent(c->second, "")}};
}

PbxModel::Events PbxModel::ring(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return {};
  Channel& ch = c->second;
  ch.state = "Ringing";
  // A Local channel's state follows its target; it was not dialled by the application.
  if (ch.local) return {{ch.app, eventJSON("ChannelStateChange", ch.app, channelMember(ch))}};
  return {{ch.app, eventJSON("ChannelStateChange", ch.app, channelMember(ch))},
          {ch.app, dialEvent(ch, "RINGING")}};
}

PbxModel::Events PbxModel::answer(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return {};
  Channel& ch = c->second;
  ch.state = "Up";
  // blindTransfer has already reported the StasisStart of a Local channel and set inStasis, so
  // only the change of state is left to tell.
  if (ch.local) return {{ch.app, eventJSON("ChannelStateChange", ch.app, channelMember(ch))}};
  ch.inStasis = true;
  // The change of state comes first, then the end of dialling, then the entry into the
  // application. The snapshots are built after the state was set, so all three show Up.
  return {{ch.app, eventJSON("ChannelStateChange", ch.app, channelMember(ch))},
          {ch.app, dialEvent(ch, "ANSWER")},
          {ch.app, eventJSON("StasisStart", ch.app, "\"args\":[]," + channelMember(ch))}};
}

PbxModel::Events PbxModel::remoteHangup(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return {};
  // Here, in busy and in noAnswer a Local channel takes its own way out, because its end is told
  // without Dial and ChannelDestroyed events.
  if (c->second.local) return localEnded(c, "\"cause\":16");
  Events events{{c->second.app, eventJSON("ChannelHangupRequest", c->second.app,
                                          "\"cause\":16," + channelMember(c->second))}};
  for (auto& e : destroyed(c, 16, "Normal Clearing", "")) events.push_back(std::move(e));
  return events;
}

PbxModel::Events PbxModel::busy(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return {};
  if (c->second.local) return localEnded(c, "\"cause\":17");
  return destroyed(c, 17, "User busy", "BUSY");
}

PbxModel::Events PbxModel::noAnswer(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return {};
  if (c->second.local) return localEnded(c, "\"cause\":19");
  return destroyed(c, 19, "User alerting, no answer", "NOANSWER");
}

// Removes the channel without any event, so a client finds out only by asking, for example when
// getChannel answers 404.
bool PbxModel::vanish(const std::string& channelId) {
  std::lock_guard lock(mu_);
  auto c = channels_.find(channelId);
  if (c == channels_.end()) return false;
  leaveBridge(c->second);
  channels_.erase(c);
  return true;
}

// The end of a channel (mu_ held): the last Dial status when one is given, StasisEnd when it was
// in the application, then ChannelDestroyed; the channel leaves its bridges and the model.
PbxModel::Events PbxModel::destroyed(std::map<std::string, Channel>::iterator c, int cause,
                                     std::string_view causeText, std::string_view dialstatus) {
  // Must come before the move, which takes the id and the bridge out of the map entry. After the
  // erase c is invalid and callers must not use it again; the snapshots below come from the local
  // copy.
  leaveBridge(c->second);
  Channel ch = std::move(c->second);
  channels_.erase(c);
  Events events;
  if (!dialstatus.empty()) events.push_back({ch.app, dialEvent(ch, dialstatus)});
  // A ringing phone that turns busy thus yields Dial and ChannelDestroyed, and an answered one
  // that hangs up yields StasisEnd and ChannelDestroyed.
  if (ch.inStasis) events.push_back({ch.app, eventJSON("StasisEnd", ch.app, channelMember(ch))});
  // blindTransfer sets this on the transferring channel, whose events then end with StasisEnd.
  if (ch.oneSubscription) return events;
  std::string m = "\"cause\":" + std::to_string(cause);
  json::appendKey(m, "cause_txt", false);
  json::appendString(m, causeText);
  m += "," + channelMember(ch);
  events.push_back({ch.app, eventJSON("ChannelDestroyed", ch.app, m)});
  return events;
}

// The end of a Local channel of a transfer (mu_ held): its target went, or it was hung up. The
// application holds one subscription, so it sees the hang-up request, the channel leave its
// bridge and its StasisEnd, never its ChannelDestroyed.
PbxModel::Events PbxModel::localEnded(std::map<std::string, Channel>::iterator c,
                                      std::string hangupMembers) {
  Channel ch = std::move(c->second);
  channels_.erase(c);
  const std::string& app = ch.app;
  Events events{
      {app, eventJSON("ChannelHangupRequest", app, hangupMembers + "," + channelMember(ch))}};
  // Does the work of leaveBridge itself, because the event needs the bridge as it is once the
  // channel is out. If the bridge was destroyed before, ch.bridge is empty and the event is left
  // out.
  if (auto b = bridges_.find(ch.bridge); b != bridges_.end()) {
    std::erase(b->second.channels, ch.id);
    events.push_back(
        {app, eventJSON("ChannelLeftBridge", app,
                        "\"bridge\":" + bridgeJSON(b->second) + "," + channelMember(ch))});
  }
  events.push_back({app, eventJSON("StasisEnd", app, channelMember(ch))});
  return events;
}

// Puts a new Local channel in the place of the transferring one and returns the events in the
// order the application sees them. localId names the new channel, which ring, answer, busy or
// noAnswer then move on; it stays empty when nothing was swapped. A channel outside the
// application gives no events; one without a bridge, or alone in it, gives a single "Invalid"
// event.
PbxModel::Events PbxModel::blindTransfer(const std::string& channelId, const std::string& exten,
                                         std::string& localId) {
  std::lock_guard lock(mu_);
  localId.clear();
  auto a = channels_.find(channelId);
  if (a == channels_.end() || !a->second.inStasis) return {};
  Channel& agent = a->second;
  const std::string app = agent.app;
  // The agent's snapshot is taken at the call, not here. extra must be empty or start with a
  // comma, since it follows the last member.
  auto transferEvent = [&](std::string_view result, std::string extra) {
    std::string m = channelMember(agent);
    json::appendKey(m, "exten", false);
    json::appendString(m, exten);
    m += R"(,"context":"default")";
    json::appendKey(m, "result", false);
    json::appendString(m, result);
    m += R"(,"is_external":true)" + extra;
    return Event{app, eventJSON("BridgeBlindTransfer", app, m)};
  };
  auto b = bridges_.find(agent.bridge);
  if (b == bridges_.end()) return {transferEvent("Invalid", "")};
  // A copy, because the swap changes the bridge while the last event still tells of the old one.
  const Bridge before = b->second;
  const std::string bridgeBefore = ",\"bridge\":" + bridgeJSON(before);
  if (before.channels.size() < 2) return {transferEvent("Invalid", bridgeBefore)};

  Events events;
  // The transfer's variables on both sides: on the others, the transferring channel's name; on
  // it, its peer's.
  auto varset = [&](const Channel& on, const std::string& value) {
    std::string m;
    json::appendKey(m, "variable", true);
    json::appendString(m, "BLINDTRANSFER");
    json::appendKey(m, "value", false);
    json::appendString(m, value);
    m += "," + channelMember(on);
    events.push_back({app, eventJSON("ChannelVarset", app, m)});
  };
  // With a caller and an agent, the caller's variable holds the agent's name and the agent's holds
  // the caller's. With three or more channels the agent gets the name of the last other one, and
  // no transferee is reported.
  std::string peerName, transferee;
  for (const std::string& id : before.channels) {
    auto other = channels_.find(id);
    if (id == agent.id || other == channels_.end()) continue;
    varset(other->second, agent.name);
    peerName = other->second.name;
    if (before.channels.size() == 2) transferee = ",\"transferee\":" + channelJSON(other->second);
  }
  varset(agent, peerName);

  // The Local pair: ";1" enters the application; ";2" runs the dialplan towards the target and
  // is none of the application's business. One name counter serves both, and ids as usual.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  Channel local;
  local.id = std::to_string(secs) + "." + std::to_string(++channelSeq_);
  // The second half is not stored, but its id is used up: if ";1" gets counter 8, the next new
  // channel gets 10.
  ++channelSeq_;  // ";2"
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%08x", ++nameSeq_);
  // For extension 2001 and a counter of 26 this is "Local/2001@default-0000001a;1".
  local.name = "Local/" + exten + "@default" + suffix + ";1";
  local.state = "Down";
  local.creationtime = pbxTimestamp();
  local.endpoint = "Local/" + exten + "@default";
  local.dialplanExten = exten;
  local.dialplanApp = "";
  local.dialplanAppData = "";
  local.local = true;
  local.oneSubscription = true;
  // As it was created, before it entered the application: the transfer event's snapshot.
  const std::string created = channelJSON(local);
  local.app = app;
  local.dialplanApp = "Stasis";
  local.dialplanAppData = app;
  local.inStasis = true;
  events.push_back({app, eventJSON("StasisStart", app,
                                   "\"args\":[]," + channelMember(local) +
                                       ",\"replace_channel\":" + channelJSON(agent))});
  // The swap: the transferring channel leaves, the Local channel takes its place.
  Bridge& bridge = b->second;
  std::replace(bridge.channels.begin(), bridge.channels.end(), agent.id, local.id);
  // The agent's channel stays in the model until it ends, and with no bridge recorded its end
  // leaves this bridge alone.
  agent.bridge.clear();
  agent.oneSubscription = true;  // the StasisStart above took one of its two subscriptions
  local.bridge = bridge.id;
  // The moment between leaving and entering, with neither channel in the bridge: [caller, agent]
  // has become [caller, local], and this copy shows [caller].
  Bridge without = bridge;
  std::erase(without.channels, local.id);
  events.push_back(
      {app, eventJSON("ChannelLeftBridge", app,
                      "\"bridge\":" + bridgeJSON(without) + "," + channelMember(agent))});
  events.push_back(
      {app, eventJSON("ChannelEnteredBridge", app,
                      "\"bridge\":" + bridgeJSON(bridge) + "," + channelMember(local))});
  // The snapshots of the transfer event were taken before the swap.
  events.push_back(
      transferEvent("Success", transferee + ",\"replace_channel\":" + created + bridgeBefore));
  // Read before the move empties local. mu_ is held until the return, so no other call sees the
  // bridge name a channel that channels_ lacks.
  localId = local.id;
  channels_.emplace(local.id, std::move(local));
  return events;
}

// Compared with the whole endpoint, technology included: "1001" would not refuse "PJSIP/1001".
// Channels that exist already are not affected.
void PbxModel::refuseEndpoint(std::string endpoint) {
  std::lock_guard lock(mu_);
  refused_.insert(std::move(endpoint));
}

void PbxModel::setEndpointCheck(EndpointCheck check) {
  std::lock_guard lock(mu_);
  endpointCheck_ = std::move(check);
}

// Returns a copy, which can be read without the lock but no longer follows the channel.
std::optional<PbxModel::Channel> PbxModel::channel(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

std::optional<PbxModel::Bridge> PbxModel::bridge(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = bridges_.find(id);
  if (it == bridges_.end()) return std::nullopt;
  return it->second;
}

std::size_t PbxModel::channelCount() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

std::size_t PbxModel::bridgeCount() const {
  std::lock_guard lock(mu_);
  return bridges_.size();
}

}  // namespace sim
