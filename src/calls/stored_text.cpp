#include "calls/stored_text.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "common/json_writer.hpp"

namespace {

// Texts are placed front to back in blocks of 64 KiB mapped from the system, each aligned to its
// size, so the block of a text is found from the text's address. A block counts the texts in it
// that are still referenced, plus one while new texts go into it, and is unmapped when that count
// reaches zero: records removed together (the retention sweep removes them oldest first) give
// their blocks back whole. A text too large for a shared block gets a block of its own.
constexpr std::size_t kBlock = 64 * 1024;

struct BlockHead {
  std::atomic<std::uint32_t> live;
  std::size_t bytes;  // the mapping's length
};

BlockHead* mapBlock(std::size_t bytes) {
  // Twice the alignment, then what lies outside the aligned part is unmapped again.
  const std::size_t span = bytes + kBlock;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kBlock - 1) & ~(kBlock - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + bytes)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  auto* b = new (reinterpret_cast<void*>(aligned)) BlockHead{{1}, bytes};
  return b;
}

void dropBlock(BlockHead* b) {
  if (b->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const std::size_t bytes = b->bytes;
    b->~BlockHead();
    ::munmap(b, bytes);
  }
}

class Blocks {
 public:
  // Room for n bytes, a multiple of 4; the block counts it as live.
  void* allocate(std::size_t n) {
    if (n > kBlock / 16) {
      const std::size_t bytes = (sizeof(BlockHead) + n + kBlock - 1) & ~(kBlock - 1);
      return mapBlock(bytes) + 1;
    }
    std::lock_guard lock(mu_);
    if (!current_ || n > left_) {
      if (current_) dropBlock(current_);
      current_ = mapBlock(kBlock);
      next_ = reinterpret_cast<char*>(current_ + 1);
      left_ = kBlock - sizeof(BlockHead);
    }
    current_->live.fetch_add(1, std::memory_order_relaxed);
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

  static void release(const void* text) {
    const auto at = reinterpret_cast<std::uintptr_t>(text);
    dropBlock(reinterpret_cast<BlockHead*>(at & ~(kBlock - 1)));
  }

 private:
  std::mutex mu_;
  BlockHead* current_ = nullptr;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// Made once and never destroyed, so texts stay readable until the process ends.
Blocks& blocks() {
  static Blocks& b = *new Blocks;
  return b;
}

}  // namespace

StoredText::Block* StoredText::make(std::string_view s) {
  if (s.empty()) return nullptr;
  // Every text here is far below 2 GiB: the longest is an error quoting a PBX reply, whose body
  // the HTTP client caps at a few MiB. Heads stay aligned to their four bytes.
  const std::size_t n = (sizeof(Block) + s.size() + 3) & ~std::size_t{3};
  Block* b = new (blocks().allocate(n))
      Block{{1}, static_cast<std::uint32_t>(s.size()), json::isPlain(s) ? 1u : 0u};
  std::memcpy(reinterpret_cast<char*>(b + 1), s.data(), s.size());
  return b;
}

void StoredText::destroy(Block* b) noexcept {
  b->~Block();
  Blocks::release(b);
}
