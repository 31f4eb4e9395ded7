#pragma once
// The URL of a PBX REST request, built without any I/O.
#include <boost/url/url.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace pbx {

// ariHost, "/ari" and path joined as they are (no slash added or removed), parsed, with params
// merged into the query the text already carries (a given name replaces every value of that
// name) and the whole query encoded anew: names in ascending byte order, each "name=value",
// joined by '&'; no '?' when there is no parameter. Characters that may not stand in a URL
// after its authority (space, '"', '<', '[', bytes outside ASCII...) are percent-encoded before
// parsing, so a path holding them is sent encoded. The error is the URL parser's text.
Result<boost::urls::url> ariURL(std::string_view ariHost, std::string_view path,
                                std::vector<std::pair<std::string, std::string>> params);

// Appends a query name or value: ASCII letters, digits and '-' '_' '.' '~' as they are, space
// as '+', every other byte as %XX in upper case.
void appendQueryText(std::string& out, std::string_view s);

}  // namespace pbx
