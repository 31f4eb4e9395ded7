/*
 * Turns the command line into a Command, and its options into the ordered rules that the simulated
 * phones follow. parseCommandLine starts from the defaults, lays the password and then the
 * service's configuration over them, and last walks the arguments, looking each flag up in a table
 * whose entries write into the Command. Errors travel as text in Result or Error, and the first
 * one ends the parse. phoneRules is a later step on finished options, since a switch such as
 * atOnce also changes rules given before it.
 */
#include "sim/options.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "common/text.hpp"

namespace sim {
namespace {

// The end check refuses anything left over: "80a" stops at the a and fails, as do "" and "65536".
// Port 0 passes and means any free port.
Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > 65535)
    return Result<std::uint16_t>::fail(cat("bad port \"", text, "\""));
  return {static_cast<std::uint16_t>(n), {}};
}

// "HOST:PORT" or "[IPv6]:PORT".
Error parseListen(std::string_view text, Options& o) {
  // The last colon parts host and port, so the colons of an IPv6 address stay in the host:
  // "[::1]:8088" gives "[::1]" and "8088", and the brackets are dropped below.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return cat("bad listen address \"", text, "\" (HOST:PORT)");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return port.err;
  // Both fields are set only once the port has parsed, so a refused address leaves the earlier
  // ones in place.
  o.pbx.host = std::string(host);
  o.pbx.port = port.value;
  return {};
}

// The service's configuration: where it looks for its PBX, with which credentials, and the
// endpoint of its AI agent.
void takeServiceConfig(const Config& c, Options& o) {
  // A URL that cannot be served is no error here: the reason goes into unservable, the listen
  // address keeps its former value, and the credentials and the agent pattern are still taken
  // over.
  auto url = boost::urls::parse_absolute_uri(c.ARIHost);
  if (!url) {
    o.unservable = "ARI_HOST is no URL";
  } else if (url->scheme() != "http") {
    o.unservable = cat("ARI_HOST is ", url->scheme(), ", the simulator serves plain http");
  } else if (!url->encoded_path().empty() && url->encoded_path() != "/") {
    o.unservable = "ARI_HOST has a path, the simulator serves /ari at the root";
  } else {
    o.pbx.host = url->host_address();
    if (url->host_type() == boost::urls::host_type::ipv6)
      o.pbx.host = std::string(url->host_ipv6_address().to_string());
    // Without a port the http default applies, not the simulator's own 8088.
    o.pbx.port = url->has_port() ? url->port_number() : 80;
  }
  // Empty values count as not configured and leave what was there before.
  if (!c.ARIUser.empty()) o.pbx.user = c.ARIUser;
  if (!c.ARIPass.empty()) o.pbx.password = c.ARIPass;
  // "PJSIP/elab-endpoint/sip:{agent}@host;transport=tcp": the part after the technology, with
  // any agent in place of the placeholder.
  std::string agent(endpointResource(c.AIEndpointTpl));
  // 7 is the length of "{agent}", so "elab-endpoint/sip:{agent}@host" becomes
  // "elab-endpoint/sip:*@host". A template without the placeholder is used as it is.
  if (auto at = agent.find("{agent}"); at != std::string::npos)
    agent = cat(agent.substr(0, at), "*", agent.substr(at + 7));
  o.agentPattern = agent;
}

Result<std::vector<Rule>> readRuleFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Result<std::vector<Rule>>::fail(cat("cannot read the rule file ", path));
  std::stringstream text;
  text << in.rdbuf();
  auto rules = parseRules(text.str());
  if (!rules) return Result<std::vector<Rule>>::fail(cat(path, ": ", *rules.err));
  return rules;
}

// Writes the rule's text from its behaviour, in the syntax of --rule, so that the two agree for
// rules nobody typed. A busy phone without delay gives "486=busy"; with one, a colon and the
// duration follow.
Rule makeRule(std::string pattern, PhoneBehaviour b) {
  using K = PhoneBehaviour::Kind;
  std::string action;
  switch (b.kind) {
    case K::answer:
      action = b.delay.count() ? cat("answer:", formatDuration(b.delay)) : "answer";
      if (b.hangupAfter) action += cat(",hangup:", formatDuration(*b.hangupAfter));
      if (b.transferAfter)
        action += cat(",transfer:", formatDuration(*b.transferAfter), "=", b.transferTo);
      break;
    case K::busy:
      action = b.delay.count() ? cat("busy:", formatDuration(b.delay)) : "busy";
      break;
    case K::noAnswer:
      // No duration is written: how long such a phone rings depends on the originate's time-out.
      action = "noanswer";
      break;
    case K::unknown:
      action = "unknown";
      break;
  }
  std::string text = cat(pattern, "=", action);
  return Rule{std::move(pattern), b, std::move(text)};
}

// One flag of the command line: its name, whether a value follows it (as "--flag=value" or as
// the next argument), and what it does to the command.
struct Flag {
  std::string_view name;
  bool takesValue;
  // A plain function pointer, to which the captureless lambdas in kFlags convert. The name is
  // passed in because setDuration serves several flags and has to name the right one in its
  // errors.
  Error (*apply)(std::string_view name, const std::string& value, Command& c);
};

// The field a flag sets: a member of the options, or of the fake PBX's options in them.
template <class>
struct MemberOf;
template <class Holder, class T>
struct MemberOf<T Holder::*> {
  using type = Holder;
};
// Picks the object at compile time, so one setter template serves both structs. A member of a
// third struct would need its own branch here, since the else branch applies the pointer to
// Options.
template <auto field>
auto& fieldOf(Command& c) {
  if constexpr (std::is_same_v<typename MemberOf<decltype(field)>::type, FakePbx::Options>)
    return c.options.pbx.*field;
  else
    return c.options.*field;
}

template <auto field>
Error setSwitch(std::string_view, const std::string&, Command& c) {
  fieldOf<field>(c) = true;
  return {};
}

// The field may be a Millis or an optional of it, as agentHangup is. A duration that does not
// parse leaves it unchanged.
template <auto field>
Error setDuration(std::string_view name, const std::string& value, Command& c) {
  auto d = parseDuration(value);
  if (!d) return cat(name, ": ", *d.err);
  fieldOf<field>(c) = d.value;
  return {};
}

// Parsing goes on after this flag, so an unknown argument behind --help still fails.
Error setHelp(std::string_view, const std::string&, Command& c) {
  c.help = true;
  return {};
}

// Entries run in the order of the arguments, so a repeated flag overwrites its earlier value,
// while --rule and --rules append to one list and keep their order, which decides the matching.
const Flag kFlags[] = {
    {"--help", false, setHelp},
    {"-h", false, setHelp},
    // Taken before every other flag, so that the flags given explicitly win over it.
    {"--service-env", false,
     [](std::string_view, const std::string&, Command&) { return Error{}; }},
    {"--listen", true,
     [](std::string_view, const std::string& v, Command& c) { return parseListen(v, c.options); }},
    {"--user", true,
     [](std::string_view, const std::string& v, Command& c) -> Error {
       if (v.empty()) return "--user needs a name";
       c.options.pbx.user = v;
       return {};
     }},
    {"--rule", true,
     [](std::string_view, const std::string& v, Command& c) -> Error {
       auto r = parseRule(v);
       if (!r) return r.err;
       c.options.rules.push_back(std::move(r.value));
       return {};
     }},
    {"--rules", true,
     [](std::string_view, const std::string& v, Command& c) -> Error {
       auto rs = readRuleFile(v);
       if (!rs) return rs.err;
       c.options.rules.insert(c.options.rules.end(), rs.value.begin(), rs.value.end());
       return {};
     }},
    {"--agent", true,
     [](std::string_view, const std::string& v, Command& c) -> Error {
       if (v.empty()) return "--agent needs a pattern";
       c.options.agentPattern = v;
       return {};
     }},
    {"--agent-hangup", true, setDuration<&Options::agentHangup>},
    {"--agent-transfer", true,
     [](std::string_view name, const std::string& v, Command& c) -> Error {
       const auto eq = v.find('=');
       if (eq == std::string::npos) return cat(name, ": AFTER=EXTEN, e.g. 2s=2001");
       auto after = parseDuration(std::string_view(v).substr(0, eq));
       if (!after) return cat(name, ": ", *after.err);
       const std::string exten = v.substr(eq + 1);
       // The extension becomes part of channel names and of the endpoint its phone is chosen by.
       if (exten.empty() || exten.find_first_of("/@;, \t") != std::string::npos)
         return cat(name, ": bad extension \"", exten, "\"");
       c.options.agentTransfer.emplace(after.value, exten);
       return {};
     }},
    {"--ring-timeout", true, setDuration<&Options::ringTimeout>},
    {"--idle-timeout", true, setDuration<&FakePbx::Options::idleTimeout>},
    {"--latency", true, setDuration<&FakePbx::Options::latency>},
    {"--at-once", false, setSwitch<&Options::atOnce>},
    {"--events-first", false, setSwitch<&FakePbx::Options::eventsFirst>},
    {"--if-free", false, setSwitch<&Options::ifFree>},
    {"--quiet", false, setSwitch<&Options::quiet>},
    {"--threads", true,
     [](std::string_view, const std::string& v, Command& c) -> Error {
       // from_chars writes straight into the options. A number outside 1 to 64 is therefore stored
       // before it is refused, but parseCommandLine then returns no Command.
       int& n = c.options.pbx.threads;
       auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
       if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 64)
         return cat("bad thread count \"", v, "\" (1 to 64)");
       return {};
     }},
};

}  // namespace

Result<Command> parseCommandLine(const std::vector<std::string>& args,
                                 const std::function<Config()>& serviceConfig,
                                 std::optional<std::string> password) {
  using R = Result<Command>;
  Command cmd;
  Options& o = cmd.options;
  if (password) o.pbx.password = *password;
  // The service's configuration first, so that flags given explicitly win over it.
  for (const auto& a : args)
    if (a == "--service-env") takeServiceConfig(serviceConfig(), o);

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool hasValue = false;
    // Splits at the first '=', so the value may hold more of them: "--rule=2*=busy" gives "--rule"
    // and "2*=busy".
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      // Kept apart from the text, so that "--user=" counts as an empty value instead of taking the
      // next argument.
      hasValue = true;
    }
    const auto* flag = std::ranges::find(kFlags, name, &Flag::name);
    if (flag == std::end(kFlags)) return R::fail(cat("unknown argument \"", name, "\""));
    if (!flag->takesValue && hasValue) return R::fail(cat(name, " takes no value"));
    if (flag->takesValue && !hasValue) {
      if (i + 1 >= args.size()) return R::fail(cat(name, " needs a value"));
      // The next argument is taken as it stands, even if it looks like a flag, and the increment
      // keeps the loop from reading it again.
      value = args[++i];
    }
    if (Error err = flag->apply(name, value, cmd)) return R::fail(*err);
  }
  // Checked after the loop, so it judges the value that won: a 0 followed by "--ring-timeout 5s"
  // passes.
  if (o.ringTimeout.count() == 0) return R::fail("--ring-timeout must not be 0");
  return {std::move(cmd), {}};
}

// The first match wins, so "*" has to stay last: it would hide a rule placed after it. For the
// same reason a given "*=busy" covers the agent too.
std::vector<Rule> phoneRules(const Options& o) {
  using K = PhoneBehaviour::Kind;
  std::vector<Rule> out = o.rules;
  PhoneBehaviour agent{K::answer, Millis(0), o.agentHangup};
  if (o.agentTransfer) {
    agent.transferAfter = o.agentTransfer->first;
    agent.transferTo = o.agentTransfer->second;
  }
  out.push_back(makeRule(o.agentPattern, agent));
  out.push_back(makeRule("486", {K::busy, Millis(500), {}}));
  out.push_back(makeRule("408", {K::noAnswer, Millis(0), {}}));
  out.push_back(makeRule("404", {K::unknown, Millis(0), {}}));
  out.push_back(makeRule("*", {K::answer, std::chrono::seconds(2), {}}));
  // Rules are rebuilt, not edited, so that their text changes with them: the built-in 486 loses
  // its 500ms and reads "486=busy". Given rules are changed too, but only in the copy. Hang-up and
  // transfer times count from the answer and are kept.
  if (o.atOnce || o.pbx.eventsFirst)
    for (Rule& r : out)
      if (r.behaviour.delay.count())
        r = makeRule(r.pattern, {r.behaviour.kind, Millis(0), r.behaviour.hangupAfter,
                                 r.behaviour.transferAfter, r.behaviour.transferTo});
  return out;
}

// Plain text that nothing ties to the code: a changed default, flag or built-in rule has to be
// changed here as well.
std::string usageText() {
  return R"(pbxsim: a PBX simulator speaking the PBX's REST interface under /ari and its event
WebSocket at /ari/events, with simulated phones.

  --listen HOST:PORT     where to listen (default 127.0.0.1:8088; port 0: any free port)
  --user NAME            user name clients must present (default asterisk); the password
                         comes from the environment variable PBXSIM_PASS (default secret)
  --service-env          take the listen address from ARI_HOST, the credentials from ARI_USER
                         and ARI_PASS and the agent's endpoint from AI_ENDPOINT_TPL, as the
                         service reads them (environment, then ./.env); flags still win
  --rule PATTERN=ACTION  a phone rule (repeatable; tried in the order given)
  --rules FILE           phone rules from a file, one per line, '#' starts a comment line
  --agent PATTERN        the AI agent's endpoint (default elab-endpoint/*): answers at once
  --agent-hangup DUR     the agent hangs up this long after answering (default: never)
  --agent-transfer AFTER=EXTEN
                         the agent transfers its leg, blind (a SIP REFER), to EXTEN this long
                         after answering, and hangs up a moment later; the PBX swaps a Local
                         channel into the bridge in its place, whose state follows a phone
                         chosen by the rules for EXTEN (2*=busy: a transfer that fails)
  --ring-timeout DUR     ring time-out of an originate without a valid timeout (default 30s)
  --idle-timeout DUR     close kept-alive connections idle this long (default 15s)
  --latency DUR          answer each REST request this long after it came (default 0), holding
                         no other connection; the event socket is not delayed
  --at-once              phones that answer or refuse do so at once, without ringing
  --events-first         as --at-once, and the events of each answer or refusal are written
                         on the event socket before the originate's reply, as a PBX may do
                         (a reply waits 100ms at most; while the socket is backed up, not
                         at all)
  --if-free              exit with status 3 unless the listen address is on this machine and
                         nothing listens there
  --threads N            event-loop threads (default 1)
  --quiet                log only the start, not every request, event and phone

A PATTERN is matched against the dialled endpoint without its technology ("1001" of
"PJSIP/1001"; '*' any run of characters, '?' one); the first matching rule wins. ACTIONs:
  answer[:RING][,hangup:AFTER]  ring RING (default none), answer; hang up AFTER later if given
  busy[:AFTER]                  refuse AFTER later (default at once), without ringing:
                                cause 17 "User busy"
  noanswer                      ring until the originate's time-out: cause 19
  unknown                       no such endpoint: the originate answers 500
DURations: a whole number with ms, s or m ("250ms", "2s"); a bare number is seconds.
After the given rules come the agent's rule and the built-in ones:
  486=busy:500ms  408=noanswer  404=unknown  *=answer:2s
Exit status: 1 when it cannot listen, 2 for a bad command line, 3 see --if-free.
)";
}

}  // namespace sim
