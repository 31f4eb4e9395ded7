#include "calls/stored_text.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

StoredText::Block* StoredText::make(std::string_view s) {
  if (s.empty()) return nullptr;
  // Every text here is far below 4 GiB: the longest is an error quoting a PBX reply, whose body
  // the HTTP client caps at a few MiB.
  void* raw = std::malloc(sizeof(Block) + s.size());
  if (!raw) throw std::bad_alloc();
  Block* b = new (raw) Block{{1}, static_cast<std::uint32_t>(s.size())};
  std::memcpy(reinterpret_cast<char*>(b + 1), s.data(), s.size());
  return b;
}

void StoredText::destroy(Block* b) noexcept {
  b->~Block();
  std::free(b);
}
