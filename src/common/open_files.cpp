/*
 * Reads both limits, then writes them back with the soft one raised.
 */
#include "common/open_files.hpp"

#include <sys/resource.h>

void raiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}
