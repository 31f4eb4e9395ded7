// Prints the service's packaged settings file, /etc/callbridge/callbridge.env, from the
// service's own table of settings.
#include <cstdio>

#include "config/settings.hpp"

int main() {
  std::fputs(
      R"(# Settings of the callbridge service. systemd reads this file as root when it starts the
# service (EnvironmentFile= in callbridge.service), so it stays readable by root alone.
#
# Each setting with a default is shown commented out, with that default; the required ones are
# empty and must be filled in. Write a value that holds blanks or any of ;<>&|"$`\ in single
# quotes, as in a shell. After a change: systemctl restart callbridge
)",
      stdout);
  std::fputs(settingsEnvFile().c_str(), stdout);
}
