#include "internal/platform/memory/memory.h"

#include <sched.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kelvra::platform {
namespace {

TEST(Memory, MeminfoTakesAvailableNotFree) {
  auto m = parseMeminfo("MemTotal:       24576000 kB\nMemFree:         1000000 kB\nMemAvailable:   20000000 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->freeBytes, 20000000ull * 1024);
  EXPECT_EQ(m->totalBytes, 24576000ull * 1024);
  // Kernels before 3.14 have no MemAvailable: unknown, not MemFree.
  EXPECT_FALSE(parseMeminfo("MemTotal: 1000 kB\nMemFree: 500 kB\n"));
  EXPECT_FALSE(parseMeminfo(""));
}

TEST(Memory, CgroupRoomIsLimitMinusUsage) {
  EXPECT_EQ(cgroupRoom("8589934592\n", "2147483648\n"), 6442450944ull);
  EXPECT_EQ(cgroupRoom("1000\n", "2000\n"), 0u);  // over the limit already
  EXPECT_FALSE(cgroupRoom("max\n", "2147483648\n"));
  EXPECT_FALSE(cgroupRoom("", ""));
}

TEST(Memory, NvidiaFreeOfTheFirstGPU) {
  auto m = parseNvidiaFree("10240, 24576\n2048, 8192\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->freeBytes, 10240ull << 20);
  EXPECT_EQ(m->totalBytes, 24576ull << 20);
  EXPECT_FALSE(parseNvidiaFree("[N/A], 24576\n"));
  EXPECT_FALSE(parseNvidiaFree(""));
}

TEST(Memory, ThisMachine) {
  auto ram = FreeRAM();
  ASSERT_TRUE(ram);
  EXPECT_GT(ram->freeBytes, 0u);
  EXPECT_LE(ram->freeBytes, ram->totalBytes);
  EXPECT_FALSE(FreeVRAM("cpu"));
  // Never more cores than CPUs the process may use (taskset -c 0,1 gives at most 2).
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  int n = PhysicalCores();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, CPU_COUNT(&set));
}

// With a spinning thread on the only CPU this thread may use, that CPU counts as busy, whatever
// the rest of the machine does.
TEST(Memory, LoadCountsTheCPUsOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &all)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  std::atomic<bool> done{false};
  std::thread spin([&] {
    (void)sched_setaffinity(0, sizeof(one), &one);
    while (!done.load(std::memory_order_relaxed)) {
    }
  });
  auto load = LoadPerCPU();
  done = true;
  spin.join();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  ASSERT_TRUE(load);
  EXPECT_GT(*load, 0.5);
  EXPECT_LE(*load, 1.0);
}

}  // namespace
}  // namespace kelvra::platform
