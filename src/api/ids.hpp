#pragma once
#include <string>

// A new call identifier: 16 bytes of /dev/urandom as lowercase hex in groups of 8-4-4-16, or,
// when the device cannot be opened, the decimal count of nanoseconds since 1970.
std::string generateID();
