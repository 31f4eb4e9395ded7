#pragma once
// The project's version as the build gave it, for the metrics' build information. (The text of
// --version, with the checkout's revision, is cli/version.hpp's and only the executable has it.)
#include <string_view>

// CB_VERSION when the build defines it (on version.cpp alone, so that a new version rebuilds one
// file), else "unknown".
std::string_view serviceVersion();
