#include "pbx/ari_url.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <map>

#include "common/percent.hpp"
#include "common/text.hpp"

namespace pbx {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool unreservedChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Characters that may stand in a URL after its authority: unreserved, sub-delims, ':' '@' '/'
// '?' '#' and the '%' of an escape.
constexpr bool allowedChar(unsigned char c) {
  return unreservedChar(c) ||
         std::string_view("!$&'()*+,;=:@/?#%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The two classes for every byte, looked up once per byte of a URL.
struct CharClasses {
  bool unreserved[256] = {};
  bool allowed[256] = {};
  constexpr CharClasses() {
    for (int c = 0; c < 256; ++c) {
      unreserved[c] = unreservedChar(static_cast<unsigned char>(c));
      allowed[c] = allowedChar(static_cast<unsigned char>(c));
    }
  }
};
constexpr CharClasses kClasses;

bool isUnreserved(unsigned char c) {
  return kClasses.unreserved[c];
}

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

bool allowedAfterAuthority(unsigned char c) {
  return kClasses.allowed[c];
}

// Percent-encodes the printable characters after the URL's authority that may not stand in a
// URL (space, '"', '<', '[', non-ASCII bytes...), so that a path holding them is sent encoded.
// Control characters are left for the parser to refuse.
std::string encodeDisallowed(std::string text) {
  auto scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  auto start = text.find_first_of("/?#", scheme + 3);
  if (start == std::string::npos) return text;
  auto needs = [](unsigned char c) { return c >= 0x20 && c != 0x7F && !allowedAfterAuthority(c); };
  if (std::none_of(text.begin() + start, text.end(),
                   [&](char c) { return needs(static_cast<unsigned char>(c)); }))
    return text;
  std::string out = text.substr(0, start);
  for (std::size_t i = start; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (needs(c))
      appendPercent(out, c);
    else
      out.push_back(text[i]);
  }
  return out;
}

// The URL's own query merged with the given parameters (a given name replaces every value of
// that name), encoded anew with the names in ascending byte order. The URL's query is split
// here rather than through the parser's parameter view, which in this Boost version miscounts
// an empty query followed by a fragment.
std::string mergedQuery(std::string_view query,
                        std::vector<std::pair<std::string, std::string>>&& given) {
  std::map<std::string, std::vector<std::string>> params;
  forEachQueryPair(query, [&params](std::string name, std::string value) {
    params[std::move(name)].push_back(std::move(value));
  });
  for (auto& [name, value] : given) {
    auto& values = params[std::move(name)];
    values.clear();
    values.push_back(std::move(value));
  }
  std::string out;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      appendQueryText(out, name);
      out.push_back('=');
      appendQueryText(out, value);
    }
  }
  return out;
}

// Appends '?' and the parameters, encoded, in ascending byte order of their names, the last one
// given for a name standing for it; nothing when there is none.
void appendQuery(std::string& out, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return;
  std::vector<const std::pair<std::string, std::string>*> order;
  order.reserve(params.size());
  for (const auto& p : params) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  out.push_back('?');
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
    if (out.back() != '?') out.push_back('&');
    appendQueryText(out, order[i]->first);
    out.push_back('=');
    appendQueryText(out, order[i]->second);
  }
}

}  // namespace

void appendQueryText(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The unreserved run from i, appended at once.
    std::size_t end = i;
    while (end < s.size() && isUnreserved(static_cast<unsigned char>(s[end]))) ++end;
    out.append(s.substr(i, end - i));
    if (end == s.size()) break;
    const auto c = static_cast<unsigned char>(s[end]);
    if (c == ' ')
      out.push_back('+');
    else
      appendPercent(out, c);
    i = end + 1;
  }
}

Result<boost::urls::url> ariURL(std::string_view ariHost, std::string_view path,
                                std::vector<std::pair<std::string, std::string>> params) {
  std::string text = encodeDisallowed(cat(ariHost, "/ari", path));
  // Most requests' text carries no query or fragment of its own: the parameters are then the
  // whole query, written after it, and the URL is parsed once. Should that fail, the text alone
  // is parsed below, for the error to be the one of the text that was given.
  const std::size_t scheme = text.find("://");
  if (scheme != std::string::npos &&
      std::none_of(text.begin() + static_cast<std::ptrdiff_t>(scheme) + 3, text.end(),
                   [](char c) { return c == '?' || c == '#'; })) {
    const std::size_t base = text.size();
    appendQuery(text, params);
    if (auto whole = boost::urls::parse_uri(text)) return {boost::urls::url(*whole), std::nullopt};
    text.resize(base);
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Result<boost::urls::url>::fail(parsed.error().message());
  const std::string query = mergedQuery(parsed->encoded_query(), std::move(params));
  boost::urls::url url(*parsed);
  if (query.empty())
    url.remove_query();
  else
    url.set_encoded_query(query);
  url.remove_fragment();
  return {std::move(url), std::nullopt};
}

}  // namespace pbx
