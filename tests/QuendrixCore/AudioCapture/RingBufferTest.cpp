#include <thread>

#include <gtest/gtest.h>

#include "QuendrixCore/AudioCapture/RingBuffer.h"

namespace quendrix {
namespace {

using Samples = std::vector<float>;

TEST(RingBuffer, WritesThenDrainsOldestFirst) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Samples> writes;
    std::vector<std::size_t> stored;  // what each write returns
    Samples drained;
  } cases[] = {
      {"fits", 4, {{1, 2}, {3}}, {2, 1}, {1, 2, 3}},
      {"exactly full", 4, {{1, 2, 3, 4}}, {4}, {1, 2, 3, 4}},
      {"overflow drops the oldest", 4, {{1, 2, 3}, {4, 5, 6}}, {3, 3}, {3, 4, 5, 6}},
      {"block longer than capacity keeps its tail", 4, {{1}, {2, 3, 4, 5, 6, 7}}, {1, 4}, {4, 5, 6, 7}},
      {"empty write stores nothing", 4, {{1}, {}}, {1, 0}, {1}},
      {"wraps around the storage end", 3, {{1, 2}, {3, 4}, {5}}, {2, 2, 1}, {3, 4, 5}},
      {"capacity one", 1, {{1}, {2, 3}}, {1, 1}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer buffer(c.capacity);
    for (std::size_t i = 0; i < c.writes.size(); ++i) EXPECT_EQ(buffer.write(c.writes[i]), c.stored[i]);
    EXPECT_EQ(buffer.available(), c.drained.size());
    EXPECT_EQ(buffer.freeSpace(), c.capacity - c.drained.size());
    EXPECT_EQ(buffer.isFull(), c.drained.size() == c.capacity);
    EXPECT_EQ(buffer.drain(), c.drained);
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_TRUE(buffer.drain().empty());
  }
}

TEST(RingBuffer, SnapshotLeavesSamplesAndDrainConsumesThem) {
  RingBuffer buffer(4);
  buffer.write(Samples{1, 2, 3, 4, 5});
  EXPECT_EQ(buffer.snapshot(), (Samples{2, 3, 4, 5}));
  EXPECT_EQ(buffer.snapshot(), (Samples{2, 3, 4, 5}));
  EXPECT_EQ(buffer.drain(), (Samples{2, 3, 4, 5}));
  EXPECT_TRUE(buffer.snapshot().empty());

  // After a drain the next samples continue in the same storage.
  buffer.write(Samples{6, 7});
  EXPECT_EQ(buffer.drain(), (Samples{6, 7}));
}

TEST(RingBuffer, ResetForgetsEverything) {
  RingBuffer buffer(4);
  buffer.write(Samples{1, 2, 3});
  buffer.reset();
  EXPECT_TRUE(buffer.isEmpty());
  EXPECT_EQ(buffer.freeSpace(), 4u);
  buffer.write(Samples{9});
  EXPECT_EQ(buffer.drain(), Samples{9});
}

TEST(RingBuffer, ConcurrentWriterAndDrainerLoseAndDuplicateNothing) {
  // The capture queue writes while the main thread drains; every drained
  // piece must be a run of consecutive values and together they must be all.
  RingBuffer buffer(1 << 20);
  constexpr int kBlocks = 2000;
  constexpr int kBlock = 256;
  std::thread writer([&] {
    Samples block(kBlock);
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kBlock; ++i) block[i] = static_cast<float>(b * kBlock + i);
      buffer.write(block);
    }
  });
  Samples all;
  while (all.size() < static_cast<std::size_t>(kBlocks * kBlock)) {
    auto piece = buffer.drain();
    all.insert(all.end(), piece.begin(), piece.end());
  }
  writer.join();
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<float>(i)) << "at " << i;
}

TEST(RingBufferDeathTest, CapacityZeroIsAProgrammingError) {
  EXPECT_DEATH(RingBuffer(0), "capacity");
}

}  // namespace
}  // namespace quendrix
