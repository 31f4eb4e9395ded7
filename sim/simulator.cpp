/*
 * Wires the rules, the fake PBX and the phones into one simulator and writes its log lines. An
 * originate is first checked against the rules; the PBX then reports the new channel through a
 * hook, which sends the first Dial event and starts a phone. The phone acts back on the channel
 * through the switchboard, where each step becomes a call on the model. When the PBX reports a
 * channel as hung up, its phone is stopped. The hooks and the phones refer back to this object and
 * its members, so the PBX has to stop before they are destroyed.
 */
#include "sim/simulator.hpp"

#include "common/json_value.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace sim {
namespace {

// The request parameters worth showing; never the credentials.
constexpr const char* kShownParams[] = {"endpoint", "app",      "channelId", "timeout",
                                        "type",     "bridgeId", "channel",   "reason"};

// "POST /ari/channels endpoint=PJSIP/1001 app=dial: 200 channel 1716.1 PJSIP/1001-00000001"
std::string describe(const ServerRequest& req, const ServerReply& reply) {
  std::string line = cat("[sim] ", req.method, " ", req.path());
  const auto query = decodePbxQuery(req.query());
  // Only names in the table are copied, in the table's order; any other parameter stays out of the
  // log until it is listed there.
  for (const char* name : kShownParams)
    if (auto it = query.find(name); it != query.end()) line += cat(" ", name, "=", it->second);
  if (reply.acceptWebSocket) return line + ": 101, event socket open";
  if (reply.closeWithoutReply) return line + ": closed without a reply";
  line += cat(": ", reply.status);
  // Only a single object is summarised: the body of a list starts with '[' and adds nothing after
  // the status.
  if (reply.status == 200 && !reply.body.empty() && reply.body.front() == '{') {
    auto doc = json::parse(reply.body);
    if (const auto name = doc.value.stringMember("name"); !name.empty())
      line += cat(" channel ", doc.value.stringMember("id"), " ", name);
    else if (doc.value.find("bridge_type"))
      line += cat(" bridge ", doc.value.stringMember("id"));
  } else if (reply.status >= 400 && reply.body.size() < 200) {
    line += cat(" ", reply.body);
  }
  return line;
}

// "event to dial: ChannelStateChange 1716.1 Ringing", with what tells the events apart.
std::string describe(const PbxModel::Event& e, bool delivered) {
  auto doc = json::parse(e.json);
  const JSONValue& ev = doc.value;
  const std::string_view type = ev.stringMember("type");
  // A Dial event carries the dialled channel as "peer"; the other types are looked up under
  // "channel", and one without it is logged without an id.
  const JSONValue* channel = ev.find(type == "Dial" ? "peer" : "channel");
  std::string line =
      cat("[sim] ", delivered ? "event to " : "no socket, dropped event to ", e.app, ": ", type);
  if (channel) line += cat(" ", channel->stringMember("id"));
  if (type == "ChannelStateChange" && channel) line += cat(" ", channel->stringMember("state"));
  if (type == "Dial") line += cat(" \"", ev.stringMember("dialstatus"), "\"");
  if (const JSONValue* cause = ev.find("cause"); cause && cause->asNumber())
    line += cat(" cause ", cause->asNumber()->text);
  if (const auto text = ev.stringMember("cause_txt"); !text.empty()) line += cat(" \"", text, "\"");
  return line;
}

}  // namespace

Simulator::Simulator(const Options& options)
    : options_(options),
      rules_(phoneRules(options)),
      pbx_(options.pbx),
      phones_(pbx_.executor(), board_, !options.quiet) {
  FakePbx::Hooks hooks;
  // Runs while the originate is being handled and must not use the model, so it reads the rules
  // alone. An endpoint that no rule matches fails just like one whose rule says unknown.
  hooks.endpointExists = [this](const std::string& endpoint) {
    const Rule* r = rules_.match(endpoint);
    return r && r->behaviour.kind != PhoneBehaviour::Kind::unknown;
  };
  hooks.dialling = [this](const PbxModel::Channel& c) { dialling(c); };
  hooks.hungUp = [this](const std::string& id) { phones_.gone(id); };
  // With quiet set these hooks stay empty, so no reply or event is parsed merely to describe it.
  if (!options.quiet) {
    hooks.served = [](const ServerRequest& req, const ServerReply& reply) {
      logLine(describe(req, reply));
    };
    hooks.event = [](const PbxModel::Event& e, bool delivered) { logLine(describe(e, delivered)); };
    hooks.backlog = [](const std::string& app, bool backedUp) {
      logLine(backedUp ? cat("[sim] event socket of ", app,
                             " backed up: originate replies go before their events until it drains")
                       : cat("[sim] event socket of ", app, " drained"));
    };
  }
  pbx_.setHooks(std::move(hooks));
}

Simulator::~Simulator() {
  // The phones' timers run on the fake PBX's threads: those stop first, then the phones go,
  // then the fake PBX with its io_context.
  pbx_.stop();
}

std::string Simulator::address() const {
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
  // from the port's: "::1" with port 8088 gives "[::1]:8088".
  const bool v6 = options_.pbx.host.find(':') != std::string::npos;
  return cat(v6 ? "[" : "", options_.pbx.host, v6 ? "]" : "", ":", port());
}

void Simulator::dialling(const PbxModel::Channel& c) {
  const Rule* rule = rules_.match(c.endpoint);
  if (!rule) return;  // refused at originate; cannot happen for a channel that exists
  // The originate's time-out in seconds, -1 for none; the configured default otherwise.
  Millis ringTimeout = options_.ringTimeout;
  // A timeout of 30 becomes 30000 ms, multiplied as long long so that large values do not overflow
  // int. Millis(-1) makes a noanswer phone ring until its channel is gone.
  if (c.timeout) ringTimeout = *c.timeout < 0 ? Millis(-1) : Millis(*c.timeout * 1000LL);
  if (!options_.quiet) logLine(cat("[sim] ", c.name, " dialled, rule ", rule->text));
  // Has to precede phones_.dial(): a phone without delay may answer inside that call, and its Dial
  // "ANSWER" would then go out before the opening Dial.
  pbx_.play(&PbxModel::dial, c.id);
  // Events first: the phone answers or refuses inside this call, before the originate's reply.
  phones_.dial(c.id, c.name, rule->behaviour, ringTimeout, options_.pbx.eventsFirst);
}

Switchboard::Transfer Simulator::transfer(const std::string& channelId, const std::string& exten) {
  const std::string endpoint = "PJSIP/" + exten;
  const Rule* rule = rules_.match(endpoint);
  // Tested before the rule, so that a phone whose channel has ended learns that it is gone and
  // does not log a refused transfer.
  if (!pbx_.model().channel(channelId)) return Switchboard::Transfer::gone;
  if (!rule || rule->behaviour.kind == PhoneBehaviour::Kind::unknown) {
    if (!options_.quiet)
      logLine(cat("[sim] blind transfer to ", exten, " refused: no such extension"));
    return Switchboard::Transfer::refused;
  }
  auto local = pbx_.blindTransfer(channelId, exten);
  if (!local) return Switchboard::Transfer::refused;
  if (!options_.quiet)
    logLine(cat("[sim] ", local->name, " dials ", endpoint, ", rule ", rule->text));
  // The dialplan's Dial waits as long as an originate without a time-out of its own would.
  phones_.dial(local->id, local->name, rule->behaviour, options_.ringTimeout,
               options_.pbx.eventsFirst);
  return Switchboard::Transfer::done;
}

// The cause selects which ending the model plays and is not passed on itself: 17 and 19 end a call
// never answered, and any other value is reported as a normal hang-up with cause 16.
bool Simulator::Board::hungUp(const std::string& id, int cause) {
  switch (cause) {
    case kCauseBusy:
      return pbx_.play(&PbxModel::busy, id);
    case kCauseNoAnswer:
      return pbx_.play(&PbxModel::noAnswer, id);
    default:
      return pbx_.play(&PbxModel::remoteHangup, id);
  }
}

}  // namespace sim
