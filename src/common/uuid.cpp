#include "common/uuid.h"

#include <openssl/rand.h>
#include <sys/mman.h>

#include <array>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaly {
namespace {

constexpr std::size_t kIdBytes = 16;
// One call into OpenSSL's generator costs about as much as the rest of a chat message write,
// whatever the length asked for: the bytes of many ids are drawn at once.
constexpr std::size_t kIdsPerDraw = 128;

struct Stock {
  // Ids left in `bytes`, taken from the end.
  std::size_t left;
  std::array<std::uint8_t, kIdBytes * kIdsPerDraw> bytes;
};

// A thread's drawn bytes, in pages of their own that the kernel wipes in a forked child
// (MADV_WIPEONFORK): the child finds its stock empty and never hands out its parent's next ids.
// Without such pages every id is drawn by itself.
class ThreadStock {
 public:
  ThreadStock() {
    void* pages =
        ::mmap(nullptr, sizeof(Stock), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return;
    if (::madvise(pages, sizeof(Stock), MADV_WIPEONFORK) != 0) {
      ::munmap(pages, sizeof(Stock));
      return;
    }
    stock_ = static_cast<Stock*>(pages);
  }
  ~ThreadStock() {
    if (stock_ != nullptr) ::munmap(stock_, sizeof(Stock));
  }
  ThreadStock(const ThreadStock&) = delete;
  ThreadStock& operator=(const ThreadStock&) = delete;

  // The next id's bytes; false when the generator fails.
  bool take(std::uint8_t* out) {
    if (stock_ == nullptr) return RAND_bytes(out, static_cast<int>(kIdBytes)) == 1;
    if (stock_->left == 0) {
      if (RAND_bytes(stock_->bytes.data(), static_cast<int>(stock_->bytes.size())) != 1) {
        return false;
      }
      stock_->left = kIdsPerDraw;
    }
    --stock_->left;
    std::memcpy(out, stock_->bytes.data() + stock_->left * kIdBytes, kIdBytes);
    return true;
  }

 private:
  Stock* stock_ = nullptr;
};

}  // namespace

std::string new_uuid_v4() {
  // Session ids alone keep one user's chat history from another's: they must not be
  // predictable from the ids that a history answer shows.
  thread_local ThreadStock stock;
  boost::uuids::uuid id{};
  static_assert(sizeof(id.data) == kIdBytes);
  if (!stock.take(id.data)) {
    std::fputs("tessaly: the cryptographic random generator failed\n", stderr);
    std::abort();
  }
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0f) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return boost::uuids::to_string(id);
}

}  // namespace tessaly
