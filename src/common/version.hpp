#pragma once
// The service's version as the build gave it.
#include <string_view>

// CB_VERSION when the build defines it (on version.cpp alone, so that a new version rebuilds one
// file), else "unknown".
std::string_view serviceVersion();
