// The store on disk with the service and the simulator as processes: 500 bridged calls survive a
// SIGKILL and a SIGTERM of the service, answer the same bytes afterwards and still end with
// their bridges when the phones hang up; a full file system does not stop the service; files it
// must not use are refused with a fatal line and left as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "calls/call.hpp"
#include "common/json_value.hpp"
#include "common/text.hpp"
#include "store/record.hpp"
#include "store/schema.hpp"
#include "support/metrics_samples.hpp"
#include "support/raw_http.hpp"
#include "support/service_process.hpp"
#include "support/test_env.hpp"

namespace store_process {

using namespace std::chrono_literals;
using testenv::freePort;
using testenv::jsonMember;
using testenv::logMessage;
using testenv::RawResponse;
using testenv::ServiceProcess;

const std::string kToken = "api-token-store";
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";
const std::string& kPbxAuth = testenv::kSimulatorAuth;
constexpr int kCalls = 500;

RawResponse request(uint16_t port, const std::string& method, const std::string& target,
                    const std::string& headers = kAuth) {
  return testenv::roundTripWhenOpen(port, testenv::httpRequest(method, target, headers, ""));
}

// A fresh directory, removed with what it holds.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

using Simulator = testenv::SimulatorProcess;

// The simulator with phones and agent that answer at once.
Simulator startSimulator() {
  return testenv::startSimulator(SIMULATOR_BINARY,
                                 {"--listen", "127.0.0.1:0", "--at-once", "--quiet"});
}

struct Service {
  std::unique_ptr<ServiceProcess> proc;
  uint16_t port = 0;
};

Service startService(uint16_t pbxPort, const std::string& stateDB) {
  Service s;
  s.port = freePort();
  s.proc = testenv::startServiceOnSimulator(SERVICE_BINARY, pbxPort, s.port, kToken,
                                            {"STATE_DB=" + stateDB});
  return s;
}

bool connected(Service& s) {
  return testenv::waitConnected(*s.proc);
}

// The service's metric series, 0 when absent.
double metric(const Service& s, const std::string& series) {
  auto samples = testenv::parseSamples(request(s.port, "GET", "/metrics").body);
  auto it = samples.find(series);
  return it == samples.end() ? 0 : it->second;
}

std::vector<std::string> postCalls(const Service& s, int n) {
  testenv::RawClient conn(s.port);
  std::vector<std::string> ids;
  const std::string body = R"({"extension":"1001"})";
  for (int i = 0; i < n; ++i) {
    conn.send(testenv::httpRequest("POST", "/call", kAuth, body));
    const RawResponse r = conn.read();
    if (r.status != 202) {
      ADD_FAILURE() << "POST /call: " << r.status << " " << r.body;
      break;
    }
    ids.push_back(jsonMember(r.body, "call_id"));
  }
  return ids;
}

// The elements of a JSON array of objects as their bytes, sorted.
std::vector<std::string> elements(const std::string& array) {
  std::vector<std::string> out;
  int depth = 0;
  bool inString = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < array.size(); ++i) {
    const char c = array[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      if (depth++ == 0) start = i;
    } else if (c == '}' && --depth == 0) {
      out.push_back(array.substr(start, i + 1 - start));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until every record of GET /calls has status, and there are n of them.
bool allHaveStatus(const Service& s, std::size_t n, const std::string& status) {
  return testenv::waitFor(
      [&] {
        auto list = elements(request(s.port, "GET", "/calls").body);
        if (list.size() != n) return false;
        for (const std::string& e : list)
          if (jsonMember(e, "status") != status) return false;
        return true;
      },
      60s);
}

// Each record's GET /call/{id} answer.
std::map<std::string, std::string> answers(const Service& s, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  testenv::RawClient conn(s.port);
  for (const std::string& id : ids) {
    conn.send(testenv::httpRequest("GET", "/call/" + id, kAuth));
    out[id] = conn.read().body;
  }
  return out;
}

// The records the file holds now, as their JSON form with the line feed the API adds.
std::map<std::string, std::string> onDisk(const std::string& path) {
  std::map<std::string, std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT record FROM calls", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto c = store::decodeRecord({static_cast<const char*>(sqlite3_column_blob(st, 0)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(st, 0))});
        if (!c) continue;
        std::string json;
        appendCallJSON(json, *c);
        out[std::string(c->ID.view())] = json + "\n";
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// 500 calls bridged, the service stopped by signal and started again on the same file: every
// record and the whole list answer with the same bytes as before, the calls go on, and when the
// simulator hangs the phones up every call ends with its AI leg hung up and its bridge destroyed.
void restartKeepsEveryCall(int signal) {
  TempDir dir;
  const std::string db = (dir.path / "calls.db").string();
  Simulator sim = startSimulator();
  ASSERT_NE(sim.port, 0);
  Service first = startService(sim.port, db);
  ASSERT_TRUE(connected(first));
  const std::vector<std::string> ids = postCalls(first, kCalls);
  ASSERT_EQ(ids.size(), std::size_t{kCalls});
  ASSERT_TRUE(allHaveStatus(first, kCalls, "bridged"));
  const auto before = answers(first, ids);
  const std::string listBefore = request(first.port, "GET", "/calls").body;
  ASSERT_EQ(elements(listBefore).size(), std::size_t{kCalls});
  if (signal == SIGKILL) {
    // What a kill may lose is what was not on disk yet: wait for the file to hold it all.
    ASSERT_TRUE(testenv::waitFor([&] { return onDisk(db) == before; }));
    first.proc->kill();
    EXPECT_EQ(first.proc->waitForExit(), 128 + SIGKILL);
  } else {
    ::kill(first.proc->pid(), signal);
    EXPECT_EQ(first.proc->waitForExit(20s), 0);
    EXPECT_EQ(onDisk(db), before);
  }

  Service second = startService(sim.port, db);
  ASSERT_TRUE(second.proc->waitForLine([&](std::string_view l) {
    return logMessage(l) == cat("[store] ", kCalls, " records read from ", db);
  }));
  ASSERT_TRUE(connected(second));
  EXPECT_EQ(answers(second, ids), before);
  EXPECT_EQ(request(second.port, "GET", "/calls").body, listBefore);
  // The look-up of every leg after connecting found each one held by the PBX.
  ASSERT_TRUE(testenv::waitFor([&] {
    return metric(second,
                  R"(callbridge_pbx_requests_total{operation="get_channel",outcome="ok"})") ==
           2 * kCalls;
  }));
  EXPECT_EQ(answers(second, ids), before);

  for (const auto& [id, json] : before) {
    const std::string phone = jsonMember(json, "phone_channel_id");
    EXPECT_EQ(request(sim.port, "DELETE", "/ari/channels/" + phone, kPbxAuth).status, 204u);
  }
  ASSERT_TRUE(allHaveStatus(second, kCalls, "ended"));
  for (const auto& [id, json] : answers(second, ids))
    EXPECT_EQ(jsonMember(json, "end_reason"), "phone_hangup") << json;
  EXPECT_TRUE(testenv::waitFor([&] {
    return request(sim.port, "GET", "/ari/bridges", kPbxAuth).body == "[]" &&
           request(sim.port, "GET", "/ari/channels", kPbxAuth).body == "[]";
  }));
}

TEST(StoreProcess, BridgedCallsSurviveAKillAndEndWithTheirBridges) {
  restartKeepsEveryCall(SIGKILL);
}

TEST(StoreProcess, BridgedCallsSurviveAStopAndEndWithTheirBridges) {
  restartKeepsEveryCall(SIGTERM);
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StoreProcess, FilesItMustNotUseAreRefusedWithAFatalLineAndLeftAlone) {
  TempDir dir;
  Simulator sim = startSimulator();
  ASSERT_NE(sim.port, 0);
  const std::string newer = (dir.path / "newer.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    const std::string sql =
        std::string(store::kSchemaV1) +
        cat("PRAGMA application_id = ", store::kApplicationID, "; PRAGMA user_version = 99;");
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string held = (dir.path / "held.db").string();
  Service holder = startService(sim.port, held);
  ASSERT_TRUE(connected(holder));
  const std::string missingDir = (dir.path / "no" / "such.db").string();

  struct Case {
    std::string path, line;
  };
  const Case cases[] = {
      {newer, cat("[store] cannot use ", newer, ": its schema 99 is newer than this build's (",
                  store::kSchemaVersion, ")")},
      {held, cat("[store] cannot use ", held, ": in use by another process")},
      {missingDir, cat("[store] cannot use ", missingDir, ": No such file or directory")},
  };
  for (const Case& c : cases) {
    const std::string bytes = bytesOf(c.path);
    Service s = startService(sim.port, c.path);
    EXPECT_EQ(s.proc->waitForExit(), 1) << c.path;
    auto lines = s.proc->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(logMessage(lines.back()), c.line);
    EXPECT_EQ(bytesOf(c.path), bytes) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(newer + "-wal"));
}

// The file on a small file system that fills up: the service answers and calls go on; once there
// is room again the backlog is written, and nothing of it is lost across a stop.
TEST(StoreProcess, AFullFileSystemDoesNotStopTheService) {
  TempDir dir;
  if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.path.string()};
  const std::string db = (dir.path / "calls.db").string();
  Simulator sim = startSimulator();
  ASSERT_NE(sim.port, 0);
  Service svc = startService(sim.port, db);
  ASSERT_TRUE(connected(svc));
  ASSERT_EQ(postCalls(svc, 10).size(), 10u);
  ASSERT_TRUE(allHaveStatus(svc, 10, "bridged"));

  // Fills what is left of the file system.
  const std::string filler = (dir.path / "filler").string();
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  const std::vector<std::string> more = postCalls(svc, 200);
  ASSERT_EQ(more.size(), 200u);
  EXPECT_TRUE(allHaveStatus(svc, 210, "bridged"));
  EXPECT_TRUE(svc.proc->waitForLine([&](std::string_view l) {
    return logMessage(l).starts_with(cat("[store] writing to ", db, " failed: "));
  }));
  EXPECT_GT(metric(svc, "callbridge_store_errors_total"), 0);
  EXPECT_GT(metric(svc, "callbridge_store_backlog"), 0);
  EXPECT_EQ(request(svc.port, "GET", "/health", "").status, 200u);

  std::filesystem::remove(filler);
  EXPECT_TRUE(svc.proc->waitForLine([&](std::string_view l) {
    return logMessage(l) == cat("[store] writing to ", db, " works again");
  }));
  EXPECT_TRUE(testenv::waitFor([&] { return metric(svc, "callbridge_store_backlog") == 0; }));
  ::kill(svc.proc->pid(), SIGTERM);
  EXPECT_EQ(svc.proc->waitForExit(20s), 0);
  EXPECT_EQ(onDisk(db).size(), 210u);
  // One line for the whole burst of failures.
  int failures = 0;
  for (const std::string& l : svc.proc->lines())
    failures += logMessage(l).starts_with(cat("[store] writing to ", db, " failed: "));
  EXPECT_EQ(failures, 1);
}

}  // namespace store_process
