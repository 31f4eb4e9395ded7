#pragma once
// The value of an Authorization or Proxy-Authorization header for HTTP basic authentication.
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace net {

// "Basic " followed by the base64 form of "user:password".
inline std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(1, ':').append(password);
  constexpr std::string_view scheme = "Basic ";
  std::string out(scheme.size() + (plain.size() + 2) / 3 * 4 + 1, '\0');
  out.replace(0, scheme.size(), scheme);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + scheme.size()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  out.resize(scheme.size() + static_cast<std::size_t>(n));
  return out;
}

}  // namespace net
