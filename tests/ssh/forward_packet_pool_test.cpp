// The packet pool behind relays' own sessions: packet-sized buffers taken on
// the pool's thread are reused instead of going back to the C heap, other
// sizes and other threads use the heap, and nothing is lost or mixed up.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "ssh/forward_relay.h"

namespace {

using korvel::ssh::PacketPool;

TEST(ForwardPacketPool, PacketSizedBuffersAreReusedOnlyOnTheirPoolsThread) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool pooled;
  };
  const Case cases[] = {
      {"one full packet", 32768 + 64, true},
      {"the largest pooled size", PacketPool::kBlockBytes, true},
      {"the smallest pooled size", PacketPool::kSmallestPooledBytes, true},
      {"a small message", 64, false},
      {"just under the pooled sizes", PacketPool::kSmallestPooledBytes - 1, false},
      {"larger than a block", PacketPool::kBlockBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPool pool;
    const PacketPool::Use use(pool);
    void* first = PacketPool::allocate(c.bytes);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xab, c.bytes);  // the whole size is usable
    EXPECT_EQ(pool.outstanding(), c.pooled ? 1u : 0u);
    PacketPool::release(first);
    EXPECT_EQ(pool.outstanding(), 0u);
    EXPECT_EQ(pool.cached(), c.pooled ? 1u : 0u);
    if (c.pooled) {
      void* again = PacketPool::allocate(c.bytes);
      EXPECT_EQ(again, first) << "a returned packet buffer is handed out again";
      PacketPool::release(again);
    }
  }

  // Without a current pool (another thread, or none made current) every size
  // comes from the heap, and freeing it there leaves the pool untouched.
  PacketPool pool;
  {
    const PacketPool::Use use(pool);
    std::thread other([&] {
      void* block = PacketPool::allocate(32768);
      ASSERT_NE(block, nullptr);
      std::memset(block, 1, 32768);
      PacketPool::release(block);
    });
    other.join();
  }
  void* block = PacketPool::allocate(32768);
  PacketPool::release(block);
  EXPECT_EQ(pool.cached(), 0u);
  EXPECT_EQ(pool.outstanding(), 0u);
}

TEST(ForwardPacketPool, CachesABoundedNumberAndLetsThemGoWhenAsked) {
  PacketPool pool;
  const PacketPool::Use use(pool);
  std::vector<void*> burst;
  for (std::size_t i = 0; i < PacketPool::kMaxCached + 10; ++i)
    burst.push_back(PacketPool::allocate(32768));
  EXPECT_EQ(pool.outstanding(), burst.size());
  for (void* b : burst) PacketPool::release(b);
  EXPECT_EQ(pool.outstanding(), 0u);
  EXPECT_EQ(pool.cached(), PacketPool::kMaxCached);
  pool.release_cached();
  EXPECT_EQ(pool.cached(), 0u);
  PacketPool::release(nullptr);  // as free(): nothing happens
}

TEST(ForwardPacketPool, ReallocationKeepsTheBytesAcrossEveryKindOfMove) {
  struct Case {
    const char* name;
    std::size_t from, to;
  };
  const Case cases[] = {
      {"pooled, shrinking in place", 32768, 16384},
      {"pooled to larger than a block", 32768, PacketPool::kBlockBytes * 2},
      {"heap to a pooled size", 100, 32768},
      {"heap growing", 100, 5000},
      {"nothing to a pooled size", 0, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPool pool;
    const PacketPool::Use use(pool);
    void* block = c.from ? PacketPool::allocate(c.from) : nullptr;
    for (std::size_t i = 0; i < c.from; ++i) static_cast<std::uint8_t*>(block)[i] = i * 7 % 251;
    void* moved = PacketPool::reallocate(block, c.to);
    ASSERT_NE(moved, nullptr);
    const std::size_t kept = std::min(c.from, c.to);
    for (std::size_t i = 0; i < kept; ++i)
      ASSERT_EQ(static_cast<std::uint8_t*>(moved)[i], i * 7 % 251) << "byte " << i;
    std::memset(moved, 0xcd, c.to);
    PacketPool::release(moved);
    EXPECT_EQ(pool.outstanding(), 0u);
  }
}

}  // namespace
