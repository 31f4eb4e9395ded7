#pragma once
// The service's version as --version prints it: the project's version, and the source revision
// when it was built from a checkout. Defined in a source of its own that only the service's
// executable compiles, so that a new revision recompiles that one file.
#include <string_view>

namespace cli {

std::string_view versionText();

}  // namespace cli
