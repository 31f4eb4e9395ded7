/*
 * Converts between bytes and base64 text with OpenSSL's block calls, sizing each buffer for the
 * largest result and then cutting it to the real length.
 */
#include "common/base64.hpp"

#include <openssl/evp.h>

std::string base64Encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters, so 4 bytes take 8. The NUL that
  // EVP_EncodeBlock appends lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // EVP_DecodeBlock skips blanks and takes '=' anywhere; the text must hold neither.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The count from EVP_DecodeBlock includes padding as zero bytes: "TQ==" gives 3, less 2 for
  // padding, leaving one byte.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}
