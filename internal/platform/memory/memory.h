#pragma once
// What the machine has free for the engine right now, and how many cores it may use.
// Every reader answers nullopt (or 0) when the figure cannot be learned; callers then take the
// side that needs less memory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::platform {

struct MemoryFigures {
  uint64_t freeBytes = 0;   // what can be taken without pushing others out
  uint64_t totalBytes = 0;  // installed
};

// Main memory: Linux MemAvailable from /proc/meminfo, lowered to what the process's memory
// cgroup still allows; macOS free, inactive, purgeable and speculative pages (host_statistics64).
std::optional<MemoryFigures> FreeRAM();
// Graphics memory for an engine back end: "cuda" (and "vulkan" on NVIDIA) from nvidia-smi,
// "vulkan" on AMD from the amdgpu driver's sysfs counters, "metal" the main memory (shared
// with the GPU). "cpu" and anything unknown: nullopt.
std::optional<MemoryFigures> FreeVRAM(std::string_view backend);

// Physical cores among the CPUs this process may run on (its affinity mask): hyper-threads of
// one core count once. macOS: performance cores (hw.perflevel0.physicalcpu), else
// hw.physicalcpu. 0 when unknown.
int PhysicalCores();
// How busy the CPUs this process may run on are (0: idle, 1.0: every one busy): on Linux the
// share of their time spent working over a quarter of a second (it waits that long), counted
// from /proc/stat; elsewhere the one-minute load average per online CPU. nullopt when unknown.
std::optional<double> LoadPerCPU();

// Large allocations (a request body, an image) each get pages of their own, given back to the
// system when freed. glibc's default raises that threshold after the first large free, so that
// later buffers of the same size come from the heap and stay resident after use; a server
// with many connections would keep the peak of all of them. Nothing to do elsewhere.
void ReturnLargeAllocations();

// ---- parsers, for tests ----
// MemAvailable and MemTotal of a /proc/meminfo text.
std::optional<MemoryFigures> parseMeminfo(std::string_view text);
// A cgroup limit file ("max" = no limit) with its usage: the room left, nullopt when unlimited
// or unreadable.
std::optional<uint64_t> cgroupRoom(std::string_view maxText, std::string_view currentText);
// nvidia-smi's "free, total" lines in MiB (first GPU).
std::optional<MemoryFigures> parseNvidiaFree(std::string_view csv);

}  // namespace kelvra::platform
