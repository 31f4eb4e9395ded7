#pragma once
// The samples of a metrics scrape, for tests that compare the process-wide metrics before and
// after what they do.
#include <map>
#include <sstream>
#include <string>

namespace testenv {

// The samples by series ("name{labels}").
using Samples = std::map<std::string, double>;

inline Samples parseSamples(const std::string& text) {
  Samples out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// How much a series changed from one scrape to the next; a series absent counts as 0.
inline double delta(const Samples& before, const Samples& after, const std::string& series) {
  auto value = [&](const Samples& s) {
    auto it = s.find(series);
    return it == s.end() ? 0.0 : it->second;
  };
  return value(after) - value(before);
}

}  // namespace testenv
