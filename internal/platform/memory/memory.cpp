// Free memory and core counts. The Linux parts read /proc and /sys; macOS asks the kernel.
#include "internal/platform/memory/memory.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef __APPLE__
#include <mach/mach.h>
#include <sys/sysctl.h>
#else
#include <sched.h>
#endif

namespace kelvra::platform {

namespace {

// A tool that hangs (a stuck driver) must not hold up an engine start.
constexpr std::chrono::seconds kProbeLimit{5};
constexpr uint64_t kMiB = 1024ull * 1024;

// Accepts a number only if it fills the whole trimmed text. from_chars stops at the first
// non-digit, so comparing p with the end rejects "12x"; a minus sign, a word or a value above 64
// bits gives nullopt too.
std::optional<uint64_t> parseUint(std::string_view text) {
  const std::string s = TrimSpace(text);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

#ifndef __APPLE__
std::optional<uint64_t> readUint(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  return parseUint(*data);
}

// The cgroup (v2) of this process, from /proc/self/cgroup ("0::/path").
std::optional<uint64_t> cgroupRoomOfSelf() {
  auto self = ReadFile("/proc/self/cgroup");
  if (!self) return std::nullopt;
  for (const auto& line : Split(*self, "\n")) {
    if (!HasPrefix(line, "0::")) continue;
    // Cuts off the "0::" and appends the rest to the mount point: "0::/a.slice" leads to
    // /sys/fs/cgroup/a.slice.
    std::string dir = "/sys/fs/cgroup" + TrimSpace(std::string_view(line).substr(3));
    auto max = ReadFile(dir + "/memory.max");
    auto cur = ReadFile(dir + "/memory.current");
    if (!max || !cur) return std::nullopt;
    return cgroupRoom(*max, *cur);
  }
  return std::nullopt;
}

// AMD cards: the amdgpu driver counts VRAM in bytes under each card's device folder.
std::optional<MemoryFigures> amdgpuFree() {
  std::error_code ec;
  // With the error code overload a missing folder gives an empty range, so the loop is skipped.
  // Entries without the two counters fail to read and are passed over; the first card that has
  // both wins.
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    std::string dev = e.path().string() + "/device";
    auto total = readUint(dev + "/mem_info_vram_total");
    auto used = readUint(dev + "/mem_info_vram_used");
    // The comparison keeps the unsigned subtraction from wrapping to a huge figure.
    if (total && used && *total >= *used) return MemoryFigures{*total - *used, *total};
  }
  return std::nullopt;
}
#endif

std::optional<MemoryFigures> nvidiaFree() {
  auto out = RunOutput({"nvidia-smi", "--query-gpu=memory.free,memory.total", "--format=csv,noheader,nounits"},
                       kProbeLimit);
  if (!out) return std::nullopt;
  return parseNvidiaFree(*out);
}

}  // namespace

// For "MemAvailable:  1000 kB" the unit is cut off, parseUint trims the blank that remains, and
// 1000 * 1024 gives 1024000 bytes. Lines without a kB unit are skipped, and both keys must be
// found for a result.
std::optional<MemoryFigures> parseMeminfo(std::string_view text) {
  std::optional<uint64_t> avail, total;
  for (const auto& line : Split(text, "\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, colon);
    std::string rest = TrimSpace(std::string_view(line).substr(colon + 1));
    if (!HasSuffix(rest, "kB")) continue;
    auto kb = parseUint(std::string_view(rest).substr(0, rest.size() - 2));
    if (!kb) continue;
    if (key == "MemAvailable") avail = *kb * 1024;
    if (key == "MemTotal") total = *kb * 1024;
  }
  if (!avail || !total) return std::nullopt;
  return MemoryFigures{*avail, *total};
}

std::optional<uint64_t> cgroupRoom(std::string_view maxText, std::string_view currentText) {
  auto max = parseUint(maxText);
  auto cur = parseUint(currentText);
  if (!max || !cur) return std::nullopt;  // "max": no limit
  // Usage can stand above the limit, for example after the limit was lowered: max 1000 and current
  // 1200 give 0, not a wrapped difference.
  return *max > *cur ? *max - *cur : 0;
}

// Reads only the first line, so with several GPUs the first one listed counts. "8000, 12288"
// splits into two columns, parseUint trims the blank, and 8000 MiB becomes 8388608000 bytes. A
// column that is not a number gives nullopt.
std::optional<MemoryFigures> parseNvidiaFree(std::string_view csv) {
  auto lines = Split(TrimSpace(csv), "\n");
  if (lines.empty()) return std::nullopt;
  auto cols = Split(lines[0], ",");
  if (cols.size() != 2) return std::nullopt;
  auto freeMiB = parseUint(cols[0]);
  auto totalMiB = parseUint(cols[1]);
  if (!freeMiB || !totalMiB) return std::nullopt;
  return MemoryFigures{*freeMiB * kMiB, *totalMiB * kMiB};
}

std::optional<MemoryFigures> FreeRAM() {
#ifdef __APPLE__
  uint64_t total = 0;
  size_t len = sizeof(total);
  if (sysctlbyname("hw.memsize", &total, &len, nullptr, 0) != 0) return std::nullopt;
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (host_statistics64(mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count) !=
      KERN_SUCCESS)
    return std::nullopt;
  vm_size_t page = 0;
  if (host_page_size(mach_host_self(), &page) != KERN_SUCCESS) return std::nullopt;
  // Inactive, purgeable and speculative pages are given back at once when an allocation needs them.
  uint64_t pages = uint64_t(vm.free_count) + vm.inactive_count + vm.purgeable_count + vm.speculative_count;
  return MemoryFigures{pages * page, total};
#else
  auto data = ReadFile("/proc/meminfo");
  if (!data) return std::nullopt;
  auto m = parseMeminfo(*data);
  if (!m) return std::nullopt;
  // Only the free figure is lowered; the total stays that of the machine. With 16 GiB available
  // and 4 GiB of room in the cgroup, 4 GiB is reported. No limit or no readable cgroup leaves the
  // figure alone.
  if (auto room = cgroupRoomOfSelf(); room && *room < m->freeBytes) m->freeBytes = *room;
  return m;
#endif
}

// For "metal" the RAM figures stand in for video memory. "vulkan" is not tied to a vendor, so the
// NVIDIA tool is asked first and the amdgpu counters after it. Any other name gives nullopt.
std::optional<MemoryFigures> FreeVRAM(std::string_view backend) {
  if (backend == "metal") return FreeRAM();
  if (backend == "cuda") return nvidiaFree();
  if (backend == "vulkan") {
    if (auto n = nvidiaFree()) return n;
#ifndef __APPLE__
    return amdgpuFree();
#endif
  }
  return std::nullopt;
}

int PhysicalCores() {
#ifdef __APPLE__
  // perflevel0 is the group of fastest cores on Apple silicon. Where that key does not exist, the
  // count of all physical cores is used; 0 means unknown.
  for (const char* key : {"hw.perflevel0.physicalcpu", "hw.physicalcpu"}) {
    int n = 0;
    size_t len = sizeof(n);
    if (sysctlbyname(key, &n, &len, nullptr, 0) == 0 && n > 0) return n;
  }
  return 0;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  // Starts from the affinity mask, so a process pinned to a few CPUs does not count the cores it
  // may not use.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  // Hardware threads of one core share the same pair and collapse into one entry: two CPUs that
  // both read package 0, core 3 count once. The package belongs in the key because core ids can
  // repeat between sockets.
  std::set<std::pair<std::string, std::string>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    std::string topo = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    auto pkg = ReadFile(topo + "physical_package_id");
    auto core = ReadFile(topo + "core_id");
    if (pkg && core) {
      cores.emplace(TrimSpace(*pkg), TrimSpace(*core));
    } else {
      cores.emplace("cpu", std::to_string(cpu));  // no topology to go by: each CPU its own core
    }
  }
  return static_cast<int>(cores.size());
#endif
}

#ifndef __APPLE__
namespace {

// Busy and total ticks of each CPU in the affinity mask, from /proc/stat ("cpuN user nice
// system idle iowait irq softirq steal ..."); idle and iowait count as not busy.
struct Ticks {
  // Running counters, so only the difference between two readings says anything about the present
  // load.
  uint64_t busy = 0, total = 0;
};

std::optional<std::vector<std::pair<int, Ticks>>> cpuTicks(const cpu_set_t& set) {
  auto stat = ReadFile("/proc/stat");
  if (!stat) return std::nullopt;
  std::vector<std::pair<int, Ticks>> out;
  for (const std::string& line : Split(*stat, "\n")) {
    // Skips the summary line, which has a blank after "cpu", and all lines that are not about a
    // CPU. The size test comes before line[3] is read.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::vector<std::string> fields;
    for (std::string& f : Split(line, " ")) {
      if (!f.empty()) fields.push_back(std::move(f));
    }
    int cpu = -1;
    std::from_chars(fields[0].data() + 3, fields[0].data() + fields[0].size(), cpu);
    // cpu is still -1 if no number could be read. At least five fields are needed to reach the
    // idle column.
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set) || fields.size() < 5) continue;
    Ticks t;
    // Stops at field 8 (steal), because the guest columns after it are already contained in user
    // and nice and would count twice.
    for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
      uint64_t v = 0;
      std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v);
      t.total += v;
      if (i != 4 && i != 5) t.busy += v;
    }
    out.emplace_back(cpu, t);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace
#endif

std::optional<double> LoadPerCPU() {
#ifndef __APPLE__
  // What keeps the CPUs this process may use busy now: two looks at their counters a moment
  // apart. The load average would count work on CPUs outside the mask, and the minute before.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    auto before = cpuTicks(set);
    // Blocks the caller for a quarter of a second; the counters need time to advance between the
    // two readings.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto after = cpuTicks(set);
    // The readings are compared index by index, so a CPU that came or went in between would pair
    // the wrong entries. In that case the load average below is used.
    if (before && after && before->size() == after->size()) {
      uint64_t busy = 0, total = 0;
      for (size_t i = 0; i < before->size(); ++i) {
        busy += (*after)[i].second.busy - (*before)[i].second.busy;
        total += (*after)[i].second.total - (*before)[i].second.total;
      }
      // Summed over all CPUs: 50 busy ticks out of 100 give 0.5. If no tick has passed, the code
      // falls through instead of dividing by zero.
      if (total > 0) return static_cast<double>(busy) / static_cast<double>(total);
    }
  }
#endif
  double load[1] = {0};
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (getloadavg(load, 1) != 1 || cpus < 1) return std::nullopt;
  // A load of 8 on 16 CPUs gives 0.5. Unlike a share of time, this figure can go above 1 when more
  // tasks wait than there are CPUs.
  return load[0] / static_cast<double>(cpus);
}

// With glibc, requests from 1 MiB up that the free heap cannot serve get their own mapping, which
// goes back to the system when freed. Left to adjust itself, the threshold would rise after a
// larger mapped block is freed, and later blocks would stay in the heap. With other C libraries
// this does nothing.
void ReturnLargeAllocations() {
#ifdef __GLIBC__
  // Setting the threshold turns its adjustment off.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace kelvra::platform
