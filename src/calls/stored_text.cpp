#include "calls/stored_text.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace {

// Blocks of memory handed out front to back and never given back.
class Store {
 public:
  char* allocate(std::size_t n) {
    std::lock_guard lock(mu_);
    if (n > kBlock / 16) return blocks_.emplace_back(new char[n]).get();
    if (n > left_) {
      next_ = blocks_.emplace_back(new char[kBlock]).get();
      left_ = kBlock;
    }
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace

const char* StoredText::store(std::string_view s) {
  if (s.empty()) return nullptr;
  // Made once and never destroyed, so texts stay readable until the process ends.
  static Store& texts = *new Store;
  // Every text here is far below 4 GiB: the longest is an error quoting a PBX reply, whose body
  // the HTTP client caps at a few MiB.
  const auto n = static_cast<std::uint32_t>(s.size());
  char* p = texts.allocate(sizeof n + s.size());
  std::memcpy(p, &n, sizeof n);
  std::memcpy(p + sizeof n, s.data(), s.size());
  return p;
}
