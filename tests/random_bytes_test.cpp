#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "system/system.h"

namespace pelmar::system {
namespace {

bool allZero(const std::vector<unsigned char>& bytes, std::size_t from) {
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                     [](unsigned char b) { return b == 0; });
}

// Sizes below and far above what one getrandom call gives (256 bytes are promised whole; a
// larger read may come back short): the buffer is filled to its last byte.
TEST(FillRandom, FillsTheWholeBufferAndNeverTheSameTwice) {
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{16}, std::size_t{257}, std::size_t{4} << 20}) {
    std::vector<unsigned char> first(size, 0);
    std::vector<unsigned char> second(size, 0);
    ASSERT_TRUE(fillRandom(first).has_value()) << size;
    ASSERT_TRUE(fillRandom(second).has_value()) << size;
    if (size >= 16) {
      // Sixteen zero bytes in a row, or two equal fills, would come once in 2^128 tries.
      EXPECT_FALSE(allZero(first, size - 16)) << size;
      EXPECT_NE(first, second) << size;
    }
  }
  EXPECT_TRUE(fillRandom({}).has_value());
}

TEST(FillRandom, MemoryItCannotWriteIsAnErrorNotARetry) {
  const long page = sysconf(_SC_PAGESIZE);
  void* locked =
      mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(locked, MAP_FAILED);
  const auto filled =
      fillRandom({static_cast<unsigned char*>(locked), static_cast<std::size_t>(page)});
  munmap(locked, static_cast<std::size_t>(page));
  ASSERT_FALSE(filled.has_value());
  EXPECT_EQ(filled.error().code, EFAULT);
  EXPECT_EQ(filled.error().call, "getrandom");
}

}  // namespace
}  // namespace pelmar::system
