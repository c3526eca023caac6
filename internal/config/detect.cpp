// Which hardware profile suits this machine.
#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"

namespace kelvra::config {

namespace pf = kelvra::platform;

namespace {

// A probe that hangs (a stuck driver) must not hold up the start: 5 s each.
constexpr std::chrono::seconds kProbeLimit{5};

constexpr double kGiB = 1073741824.0;

std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Linux: MemTotal in kB. It leaves out what firmware and kernel reserve, so a 16 GiB machine
// reports about 15.5; rounding gives the installed size that profiles are written for.
double memInfoGB() {
  auto data = pf::ReadFile("/proc/meminfo");
  if (!data) return 0;
  for (const auto& line : pf::Split(*data, "\n")) {
    if (!pf::HasPrefix(line, "MemTotal:")) continue;
    std::string rest = pf::TrimSpace(std::string_view(line).substr(9));
    if (!pf::HasSuffix(rest, "kB")) return 0;
    auto kb = parseUint(pf::TrimSpace(std::string_view(rest).substr(0, rest.size() - 2)));
    if (!kb) return 0;
    return std::round(static_cast<double>(*kb) * 1024.0 / kGiB);
  }
  return 0;
}

double requirement(const Profile& p) { return p.Memory.VRAMGB > 0 ? p.Memory.VRAMGB : p.Memory.RAMGB; }

}  // namespace

double systemRAMGB() {
  // macOS knows hw.memsize; Linux has no such key, so its memory comes from /proc/meminfo.
  if (auto out = pf::RunOutput({"sysctl", "-n", "hw.memsize"}, kProbeLimit)) {
    if (auto bytes = parseUint(pf::TrimSpace(*out))) return static_cast<double>(*bytes) / kGiB;
    return 0;
  }
  return memInfoGB();
}

std::optional<double> nvidiaGPUGB() {
  auto out = pf::RunOutput({"nvidia-smi", "--query-gpu=memory.total", "--format=csv,noheader,nounits"}, kProbeLimit);
  if (!out) return std::nullopt;  // no NVIDIA tool, or it found no GPU
  // One line per GPU, in MiB; the engine runs on the first. Cards report a little under their
  // nominal size (24564 for a 24 GB card), so round to whole GiB.
  auto lines = pf::Split(*out, "\n");
  if (lines.empty()) return std::nullopt;
  auto mib = parseUint(pf::TrimSpace(lines[0]));
  if (!mib || *mib == 0) return std::nullopt;
  return std::round(static_cast<double>(*mib) / 1024.0);
}

std::string pickProfile(const std::vector<Profile>& profiles, std::string_view backend, double budgetGB) {
  const Profile* smallest = nullptr;
  const Profile* best = nullptr;
  for (const auto& p : profiles) {
    if (p.Backend != backend) continue;
    double req = requirement(p);
    if (smallest == nullptr || req < requirement(*smallest)) smallest = &p;
    if (budgetGB > 0 && req <= budgetGB && (best == nullptr || req > requirement(*best))) best = &p;
  }
  if (best != nullptr) return best->ID;
  if (smallest != nullptr) return smallest->ID;
  return "";
}

// Platform adaptation: macOS always takes "metal". Linux machines have no Metal; there the back
// end follows the hardware: an NVIDIA GPU (budget: its memory), else the Vulkan engine build when
// it is installed (its GPU memory is unknown, so the most modest Vulkan profile), else the CPU
// (budget: main memory).
std::string detectProfileFor(const std::vector<Profile>& profiles, const MachineFacts& facts) {
  if (facts.apple) return pickProfile(profiles, "metal", facts.ramGB);
  if (facts.nvidiaGPUGB) return pickProfile(profiles, "cuda", *facts.nvidiaGPUGB);
  if (facts.vulkanEngine) return pickProfile(profiles, "vulkan", 0);
  return pickProfile(profiles, "cpu", facts.ramGB);
}

MachineFacts probeMachine(const std::string& enginePath) {
  MachineFacts f;
#ifdef __APPLE__
  (void)enginePath;  // the engine folder plays no part on macOS
  f.apple = true;
  f.ramGB = systemRAMGB();
#else
  f.nvidiaGPUGB = nvidiaGPUGB();
  if (!f.nvidiaGPUGB) {
    f.vulkanEngine = !enginePath.empty() && pf::IsRegularFile(pf::JoinPath(pf::JoinPath(enginePath, "vulkan"), "sd-server"));
    if (!f.vulkanEngine) f.ramGB = systemRAMGB();
  }
#endif
  return f;
}

std::string DetectProfile(const std::vector<Profile>& profiles, const std::string& enginePath) {
  return detectProfileFor(profiles, probeMachine(enginePath));
}

}  // namespace kelvra::config
