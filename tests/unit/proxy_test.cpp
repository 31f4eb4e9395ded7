#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "net/basic_auth.hpp"

namespace {
using net::ProxyConfig;

// What select gives, as one text: "direct", "host:port" of the proxy, or "error: ...".
std::string outcome(const ProxyConfig& cfg, std::string_view scheme, std::string_view host,
                    std::uint16_t port) {
  auto r = cfg.select(scheme, host, port);
  if (r.err) return "error: " + *r.err;
  return r.value ? r.value->address() : "direct";
}

struct SelectCase {
  const char* name;
  const char* httpProxy;
  const char* httpsProxy;
  const char* noProxy;
  const char* scheme;
  const char* host;
  std::uint16_t port;
  const char* want;
};

TEST(ProxySelection, FollowsTheVariablesAndNeverProxiesLoopback) {
  const SelectCase cases[] = {
      {"nothing set", "", "", "", "http", "pbx.example", 8088, "direct"},
      {"http proxy without scheme", "proxy.corp:3128", "", "", "http", "pbx.example", 8088,
       "proxy.corp:3128"},
      {"http proxy does not serve https", "proxy.corp:3128", "", "", "https", "pbx.example", 443,
       "direct"},
      {"https proxy", "", "http://proxy.corp:8443", "", "https", "pbx.example", 443,
       "proxy.corp:8443"},
      {"wss uses the https proxy", "", "proxy.corp:8443", "", "wss", "pbx.example", 443,
       "proxy.corp:8443"},
      {"ws uses the http proxy", "proxy.corp:3128", "proxy.corp:8443", "", "ws", "pbx.example",
       8088, "proxy.corp:3128"},
      {"default proxy port", "http://proxy.corp", "", "", "http", "pbx.example", 8088,
       "proxy.corp:80"},
      {"localhost", "proxy.corp:3128", "", "", "http", "localhost", 8088, "direct"},
      {"localhost in capitals", "proxy.corp:3128", "", "", "http", "LocalHost", 8088, "direct"},
      {"127.0.0.1", "proxy.corp:3128", "", "", "http", "127.0.0.1", 8088, "direct"},
      {"all of 127/8", "proxy.corp:3128", "", "", "http", "127.200.3.4", 8088, "direct"},
      {"::1 in brackets", "proxy.corp:3128", "", "", "http", "[::1]", 8088, "direct"},
      {"::1 bare", "proxy.corp:3128", "", "", "http", "::1", 8088, "direct"},
      {"128.0.0.1 is not loopback", "proxy.corp:3128", "", "", "http", "128.0.0.1", 8088,
       "proxy.corp:3128"},
      {"star", "proxy.corp:3128", "", "*", "http", "pbx.example", 8088, "direct"},
      {"name matches itself", "proxy.corp:3128", "", "example.com", "http", "example.com", 8088,
       "direct"},
      {"name matches subdomains", "proxy.corp:3128", "", "example.com", "http", "pbx.example.com",
       8088, "direct"},
      {"name match ignores case", "proxy.corp:3128", "", "Example.com", "http", "PBX.EXAMPLE.COM",
       8088, "direct"},
      {"name is no suffix of another", "proxy.corp:3128", "", "example.com", "http",
       "notexample.com", 8088, "proxy.corp:3128"},
      {"name is not a prefix", "proxy.corp:3128", "", "example.com", "http", "example.com.evil.net",
       8088, "proxy.corp:3128"},
      {"leading dot matches itself", "proxy.corp:3128", "", ".example.com", "http", "example.com",
       8088, "direct"},
      {"leading dot matches subdomains", "proxy.corp:3128", "", ".example.com", "http",
       "a.b.example.com", 8088, "direct"},
      {"leading star-dot", "proxy.corp:3128", "", "*.example.com", "http", "a.example.com", 8088,
       "direct"},
      {"list with blanks", "proxy.corp:3128", "", " other.org , example.com ,", "http",
       "example.com", 8088, "direct"},
      {"address", "proxy.corp:3128", "", "192.168.1.5", "http", "192.168.1.5", 8088, "direct"},
      {"other address", "proxy.corp:3128", "", "192.168.1.5", "http", "192.168.1.6", 8088,
       "proxy.corp:3128"},
      {"v4 range", "proxy.corp:3128", "", "10.0.0.0/8", "http", "10.1.2.3", 8088, "direct"},
      {"outside the v4 range", "proxy.corp:3128", "", "10.0.0.0/8", "http", "11.1.2.3", 8088,
       "proxy.corp:3128"},
      {"v6 range", "proxy.corp:3128", "", "2001:db8::/32", "http", "[2001:db8::5]", 8088, "direct"},
      {"outside the v6 range", "proxy.corp:3128", "", "2001:db8::/32", "http", "[2001:db9::5]",
       8088, "proxy.corp:3128"},
      {"v6 address", "proxy.corp:3128", "", "2001:db8::1", "http", "[2001:db8::1]", 8088, "direct"},
      {"name with its port", "proxy.corp:3128", "", "example.com:8088", "http", "example.com", 8088,
       "direct"},
      {"name with another port", "proxy.corp:3128", "", "example.com:8088", "http", "example.com",
       9000, "proxy.corp:3128"},
      {"address with its port", "proxy.corp:3128", "", "192.168.1.5:8088", "http", "192.168.1.5",
       8088, "direct"},
      {"v6 address with another port", "proxy.corp:3128", "", "[2001:db8::1]:8088", "http",
       "[2001:db8::1]", 9000, "proxy.corp:3128"},
      {"v6 address with its port", "proxy.corp:3128", "", "[2001:db8::1]:8088", "http",
       "[2001:db8::1]", 8088, "direct"},
      {"a range says nothing about names", "proxy.corp:3128", "", "10.0.0.0/8", "http",
       "ten.example", 8088, "proxy.corp:3128"},
      {"https proxy scheme unsupported", "", "https://proxy.corp", "", "https", "pbx.example", 443,
       "error: unsupported proxy scheme \"https\" in HTTPS_PROXY"},
      {"bad proxy port", "http://proxy.corp:99999", "", "", "http", "pbx.example", 8088,
       "error: invalid proxy URL in HTTP_PROXY: bad port"},
      {"a bad proxy does not matter for bypassed hosts", "http://proxy.corp:99999", "", "", "http",
       "localhost", 8088, "direct"},
  };
  for (const auto& c : cases) {
    ProxyConfig cfg(c.httpProxy, c.httpsProxy, c.noProxy);
    EXPECT_EQ(outcome(cfg, c.scheme, c.host, c.port), c.want) << c.name;
  }
}

TEST(ProxySelection, CredentialsBecomeProxyAuthorizationAndStayOutOfErrors) {
  ProxyConfig cfg("http://us%40er:p%3Ass@proxy.corp:3128", "https://user:s3cret@proxy.corp", "");
  auto r = cfg.select("http", "pbx.example", 8088);
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->authorization, "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
  EXPECT_EQ(r.value->address(), "proxy.corp:3128");

  auto bad = cfg.select("https", "pbx.example", 443);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->find("s3cret"), std::string::npos) << *bad.err;
  EXPECT_EQ(bad.err->find("user"), std::string::npos) << *bad.err;
}

TEST(BasicAuthorization, EncodesUserColonPassword) {
  EXPECT_EQ(net::basicAuthorization("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(net::basicAuthorization("a", ""), "Basic YTo=");
  EXPECT_EQ(net::basicAuthorization("ab", ""), "Basic YWI6");
}

// Sets the proxy variables for one test and restores them afterwards.
class ProxyEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyEnvironment, UpperCaseWinsAndEmptyCountsAsUnset) {
  ::setenv("HTTP_PROXY", "upper.corp:1", 1);
  ::setenv("http_proxy", "lower.corp:2", 1);
  ::setenv("HTTPS_PROXY", "", 1);
  ::setenv("https_proxy", "lower.corp:3", 1);
  ::setenv("no_proxy", "skip.example", 1);
  auto cfg = ProxyConfig::fromEnvironment();
  EXPECT_EQ(outcome(cfg, "http", "pbx.example", 80), "upper.corp:1");
  EXPECT_EQ(outcome(cfg, "https", "pbx.example", 443), "lower.corp:3");
  EXPECT_EQ(outcome(cfg, "http", "skip.example", 80), "direct");

  ::setenv("NO_PROXY", "pbx.example", 1);
  EXPECT_EQ(outcome(ProxyConfig::fromEnvironment(), "http", "pbx.example", 80), "direct");
  EXPECT_EQ(outcome(ProxyConfig::fromEnvironment(), "http", "skip.example", 80), "upper.corp:1");
}

}  // namespace
