/*
 * Checks the request URL that pbx::ariURL builds from a host, a path and parameters. A table
 * compares its encoded path and query, joined by a helper, with exact text, and a second test
 * covers input that cannot be parsed.
 */
#include "pbx/ari_url.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The request target the URL gives: the path, then '?' and the query when there is one.
std::string target(const std::string& host, const std::string& path, Params params) {
  auto u = pbx::ariURL(host, path, std::move(params));
  // The error becomes text that no expected target equals, so a failed parse shows as a mismatch
  // with its message.
  if (u.err) return "error: " + *u.err;
  std::string out(u.value.encoded_path());
  // has_query is also true for a bare '?', which would give "/ari/x?" here, so the "/x?#part" case
  // shows that an empty query is dropped altogether.
  if (u.value.has_query()) out += "?" + std::string(u.value.encoded_query());
  return out;
}

TEST(AriUrl, JoinsParsesAndEncodesTheQueryAnew) {
  struct Case {
    const char* name;
    std::string host, path;
    Params params;
    std::string want;
  };
  const std::string pbx = "http://127.0.0.1:8088";
  const Case cases[] = {
      {"originate",
       pbx,
       "/channels",
       {{"endpoint", "PJSIP/1001"}, {"app", "dial"}, {"callerId", "AI Agent <900>"}},
       "/ari/channels?app=dial&callerId=AI+Agent+%3C900%3E&endpoint=PJSIP%2F1001"},
      {"no parameters, no '?'", pbx, "/channels/1716200000.42", {}, "/ari/channels/1716200000.42"},
      {"trailing slash of the host stays", pbx + "/", "/channels/c1", {}, "//ari/channels/c1"},
      {"path prefix of the host", pbx + "/pbx", "/bridges/b1", {}, "/pbx/ari/bridges/b1"},
      {"characters a path may not hold",
       pbx,
       "/bridges/a b<\xC3\xBC>[1]",
       {},
       "/ari/bridges/a%20b%3C%C3%BC%3E%5B1%5D"},
      {"byte order of names",
       pbx,
       "/x",
       {{"b", "x y"}, {"a", "\xC3\xBC"}, {"c", "-_.~!*'()"}, {"A", "&=+%/?#"}},
       "/ari/x?A=%26%3D%2B%25%2F%3F%23&a=%C3%BC&b=x+y&c=-_.~%21%2A%27%28%29"},
      {"given replaces every value of its name",
       pbx,
       "/bridges?type=holding&zeta=1&zeta=2&b=old",
       {{"type", "mixing"}, {"b", "new"}},
       "/ari/bridges?b=new&type=mixing&zeta=1&zeta=2"},
      {"the URL's own query is decoded and encoded anew",
       pbx,
       "/x?q=a+b%20c%2f&flag",
       {},
       "/ari/x?flag=&q=a+b+c%2F"},
      {"empty value", pbx, "/x", {{"n", ""}}, "/ari/x?n="},
      {"the last of a name given twice",
       pbx,
       "/x",
       {{"n", "1"}, {"a", ""}, {"n", "2"}},
       "/ari/x?a=&n=2"},
      {"fragment is not sent", pbx, "/x#part", {}, "/ari/x"},
      {"empty query before a fragment", pbx, "/x?#part", {}, "/ari/x"},
      {"empty pieces of the URL's query", pbx, "/x?&&a=1&", {}, "/ari/x?a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(target(c.host, c.path, c.params), c.want) << c.name;
}

TEST(AriUrl, UnparsableTextGivesTheParsersError) {
  for (std::string host : {"http://bad host:1", "http://[::1:8088", "http://h:1/%zz"}) {
    auto u = pbx::ariURL(host, "/channels", {});
    // Must be ASSERT: the next line dereferences u.err, which may not be done when it is empty.
    ASSERT_TRUE(u.err) << host;
    // The expected message comes from parsing the same joined text, so the test does not depend on
    // the library's wording.
    EXPECT_EQ(*u.err, boost::urls::parse_uri(host + "/ari/channels").error().message());
  }
  // The host is valid here, so the control byte in the path causes the error; a space there would
  // be encoded as %20 instead. The 'z' ends the hex escape, as it is no hex digit.
  EXPECT_TRUE(pbx::ariURL("http://h:1", "/channels/a\x01z", {}).err);
}

}  // namespace
