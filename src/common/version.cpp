/*
 * The preprocessor keeps one return, so nothing is chosen at run time.
 */
#include "common/version.hpp"

std::string_view serviceVersion() {
#ifdef CB_VERSION
  return CB_VERSION;
#else
  return "unknown";
#endif
}
