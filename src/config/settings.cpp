#include "config/settings.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace {

// A value as both systemd's environment files and the shell take it literally: bare when it
// holds only characters that neither treats specially, else in single quotes (no default holds
// one).
std::string quoted(std::string_view v) {
  bool bare = v.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                  "0123456789_./:@+,-") == std::string_view::npos;
  return bare ? std::string(v) : cat('\'', v, '\'');
}

}  // namespace

std::string settingsTable() {
  std::string out;
  for (const Setting& s : kSettings) {
    std::string name(s.name);
    // At least one blank after the name, however long it is.
    name.resize(std::max<std::size_t>(20, name.size() + 1), ' ');
    out += s.required()   ? cat("  ", name, "(required)\n")
           : s.optional() ? cat("  ", name, "(optional)\n")
                          : cat("  ", name, "(default: ", s.defaultValue, ")\n");
    out += cat("  ", std::string(20, ' '), s.meaning, "\n");
  }
  return out;
}

std::string settingsEnvFile() {
  std::string out;
  for (const Setting& s : kSettings) {
    out += cat("\n# ", s.meaning, s.required() ? " (required)" : "", "\n");
    if (!s.packageValue.empty())
      out += cat(s.name, '=', quoted(s.packageValue), '\n');
    else
      out +=
          s.required() ? cat(s.name, "=\n") : cat('#', s.name, '=', quoted(s.defaultValue), '\n');
  }
  return out;
}
