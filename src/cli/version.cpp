#include "cli/version.hpp"

#include "version_info.hpp"  // generated at build time: CB_VERSION, CB_REVISION

namespace cli {

std::string_view versionText() {
  if constexpr (sizeof(CB_REVISION) > 1) {
    return "callbridge " CB_VERSION " (revision " CB_REVISION ")";
  } else {
    return "callbridge " CB_VERSION;
  }
}

}  // namespace cli
