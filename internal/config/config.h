#pragma once
// Shared configuration: where data lives, the three configuration files, hardware-profile
// detection, engine lookup, ports and the engine URL file.
//
// Every function is stateless and looks at the file system anew on each call. Loaders return
// an error value and never end the process. Lower-camel names are internal helpers, declared
// here for tests. An `exePath` argument stands for the running executable's path (nullopt:
// unknown); the overloads without it ask the platform.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/types.h"
#include "internal/platform/error/error.h"

namespace kelvra::config {

// ---- Data locations and environment ----

// Per-user base directory: <user config dir>/Kelvra, else <home>/.kelvra, else "kelvra-data".
// Not created here.
std::string userDataDir();
// True when the cleaned path or any folder above it ends in ".app" (case-sensitive).
bool isInAppBundle(std::string_view path);
// Probes by creating and deleting ".kelvra-write-probe-*" in dir.
bool isWritable(const std::string& dir);
// The installation directory itself when writable and outside an app bundle, else userDataDir().
std::string DataDir(const std::string& installDir);
// DataDir(installDir) joined with "settings.json" / "profiles.json".
std::string UserSettingsPath(const std::string& installDir);
std::string UserProfilesPath(const std::string& installDir);

// Moves relative, non-empty ModelsDir and OutputDir into userDataDir() (keeping their last
// element) when the executable lies in an app bundle or the working folder is not writable.
void RedirectWritablePaths(Settings& s);
void RedirectWritablePaths(Settings& s, const std::optional<std::string>& exePath);

// Folders searched for model files, in order: modelsDir; "models" beside the executable's
// folder; "models" in userDataDir(). Later entries equal to an earlier one (samePath) are left out.
std::vector<std::string> ModelSearchDirs(const std::string& modelsDir);
std::vector<std::string> ModelSearchDirs(const std::string& modelsDir, const std::optional<std::string>& exePath);
// Both paths cleaned, then compared with Unicode case folding.
bool samePath(std::string_view a, std::string_view b);
// First existing <search dir>/<fileName>; else modelsDir joined with fileName (where a download goes).
std::string FindModelFile(const std::string& modelsDir, const std::string& fileName);
// The LoRA folder of the settings: lora_dir, else "loras" in the models folder.
std::string LoraDir(const Settings& s);
std::string FindModelFile(const std::string& modelsDir, const std::string& fileName,
                          const std::optional<std::string>& exePath);
// Absolute and cleaned; "" stays ""; unchanged when the working folder is unknown.
std::string AbsPath(const std::string& path);

// Sets variables from a KEY=VALUE file unless already set non-empty. A missing file is no error.
// Errors: "opening <path>: <cause>", the too-long-line error (lines of 65536 bytes or more),
// "setting <key>: <cause>".
Status LoadDotEnv(const std::string& path);

// ---- Configuration files ----

// A document that is only null leaves a record as it is, like any null value.
bool nullDocument(std::string_view text);
template <class T>
Status DecodeDocument(std::string_view text, T& into) {
  if (nullDocument(text)) return {};
  return json::Decode(text, into);
}

// Reads a settings file into any settings record: the shipped file, then the per-user copy
// (userPath; "" for none) laid over it key by key, all or nothing. A missing per-user copy
// adds nothing; one that does not parse is a logged warning and adds nothing.
// Errors: "reading settings: ...", "parsing settings: ...".
Status loadLayered(const std::string& shippedPath, const std::string& userPath,
                   const std::function<Status(std::string_view)>& decodeShipped,
                   const std::function<Status(std::string_view)>& decodeUser);
template <class T>
Result<T> LoadSettingsRecord(const std::string& shippedPath, const std::string& userPath) {
  T rec;
  auto st = loadLayered(
      shippedPath, userPath, [&](std::string_view text) { return DecodeDocument(text, rec); },
      [&](std::string_view text) -> Status {
        T copy = rec;
        if (auto s = DecodeDocument(text, copy); !s) return s;
        rec = std::move(copy);
        return {};
      });
  if (!st) return Fail(st.error());
  return rec;
}

// Reads, parses and validates the catalogue. Errors: "reading models config: ...",
// "parsing models config: ...", or ValidateModels' error.
Result<ModelsConfig> LoadModels(const std::string& path);
// LoadSettingsRecord with the per-user copy of the shipped file, then HF_TOKEN and
// RedirectWritablePaths. Errors: "reading settings: ...", "parsing settings: ...".
// An unparsable per-user copy is a logged warning and leaves the shipped values.
Result<Settings> LoadSettings(const std::string& path);
Result<Settings> LoadSettings(const std::string& path, const std::optional<std::string>& exePath);
// Shipped profiles with the per-user profiles merged in by id, then validated. Errors:
// "reading profiles config: ...", "parsing profiles config: ...", or ValidateProfiles' error.
Result<ProfilesConfig> LoadProfiles(const std::string& path);
// The same with the per-user file named (userPath; "" for none).
Result<ProfilesConfig> LoadProfiles(const std::string& path, const std::string& userPath);
// The merged list without the validation (for changing a list that does not pass it yet).
Result<ProfilesConfig> loadMergedProfiles(const std::string& path, const std::string& userPath);

// Lays per-user profiles over the shipped ones: the one with the same id is replaced in place,
// a new id is appended, in the user list's order.
void MergeProfiles(std::vector<Profile>& base, std::vector<Profile> user);

// One error listing every problem: "models.json validation failed:\n  <problem>\n  <problem>".
Status ValidateModels(const ModelsConfig& cfg);
// Every file name of the catalogue document (file_name and each *_file key of each entry)
// is a single plain file name: no folder separator, not "." or "..", no NUL. One problem line
// per entry, naming it.
Status ValidateFileNames(const json::Value& catalogue);
// A single file name that stays inside the folder it is joined to.
bool IsPlainFileName(std::string_view name);
// dir joined with name; fails when name is not a plain file name (checked where files are
// written or removed, whatever the catalogue reader let through).
Result<std::string> FileInFolder(const std::string& dir, const std::string& name);
// Same for "profiles.json validation failed:...".
Status ValidateProfiles(const ProfilesConfig& cfg);
// First profile with exactly this id, else: profile "<id>" not found in config/profiles.json
Result<Profile> FindProfile(const ProfilesConfig& cfg, std::string_view id);

// Per-user copy for a shipped file: only when the shipped file lies in a folder named
// "config"; "" when there is none.
std::string userSettingsPathFor(const std::string& shippedPath);
std::string userProfilesPathFor(const std::string& shippedPath);

// ---- Hardware profiles, engine lookup, ports ----

// What profile detection needs to know about the machine.
struct MachineFacts {
  bool apple = false;                  // macOS: always the "metal" back end
  std::optional<double> nvidiaGPUGB;   // memory of the first NVIDIA GPU, when one is visible
  bool vulkanEngine = false;           // the Vulkan engine build exists
  double ramGB = 0;                    // main memory, 0 when unknown
};

// Profile id that suits this machine, or "". enginePath is the engine folder, the folder of
// the settings' sd_binary_path (used to look for the Vulkan build in its "vulkan" subfolder). macOS: "metal" with the main memory;
// elsewhere "cuda" with the GPU memory, else "vulkan", else "cpu" with the main memory.
std::string DetectProfile(const std::vector<Profile>& profiles, const std::string& enginePath);
std::string detectProfileFor(const std::vector<Profile>& profiles, const MachineFacts& facts);
MachineFacts probeMachine(const std::string& enginePath);
// Memory in GiB of the first NVIDIA GPU from `nvidia-smi`, nullopt when none answers.
std::optional<double> nvidiaGPUGB();
// Among the profiles of the back end: the one with the largest requirement (vram_gb, else
// ram_gb) that fits the budget in GB, else the most modest one; earliest among equals.
// A budget of 0 (unknown) always takes the most modest; "" when the back end has none.
std::string pickProfile(const std::vector<Profile>& profiles, std::string_view backend, double budgetGB);
// Installed main memory in GiB, 0 on failure.
double systemRAMGB();

// Engine executable for a back end: <dir of sdBinaryPath>/vulkan/<name> for "vulkan";
// sdBinaryPath itself for "sd-cli"; else <dir of sdBinaryPath>/<name>.
std::string EngineBinary(const std::string& sdBinaryPath, std::string_view backend, std::string_view name);
// Folder of the absolute engine path for "vulkan"; "" (inherit) otherwise.
std::string EngineWorkDir(const std::string& enginePath, std::string_view backend);
// preferred when above 0 and free on 127.0.0.1, else a port the system assigns.
// Error: "keinen freien Port gefunden: <cause>".
Result<int> PickEnginePort(int preferred);
bool portFree(int port);

// The engine URL file: internal/config/runfiles.h.

// ---- runtime files of the server and the panel ----
// <user cache dir>/Kelvra, or nullopt when the cache directory is unknown.
std::optional<std::string> CacheFolder();
inline constexpr std::string_view ServerPIDName = ".kelvra-server.pid";
inline constexpr std::string_view EnginePIDName = ".kelvra-engine.pid";
// Under the cache folder's "logs" folder.
inline constexpr std::string_view EngineLogName = "sd-server.log";
inline constexpr std::string_view RequestLogName = "requests.log";
// The server PID file in the cache folder; in fallbackDir ("" : relative) when it is unknown.
std::string ServerPIDPath(const std::string& fallbackDir);
// The engine PID records beside it: internal/config/runfiles.h.
// <cache folder>/logs; fallbackDir/logs when the cache folder is unknown.
std::string LogsDir(const std::string& fallbackDir);

// The gateway's port when none is set, and the engine's when the settings name none.
inline constexpr int DefaultProxyPort = 18081;
inline constexpr int DefaultEnginePort = 18080;

// Refuses a proxy port (0: the default) or an engine port in serverURL outside 1-65535, and an
// engine port equal to the proxy port; German messages for the panel.
Status CheckPorts(std::string_view serverURL, int proxyPort);

// "18080" -> "http://localhost:18080"; "host:1" -> "http://host:1"; http(s):// kept; "" kept.
std::string NormalizeServerURL(std::string_view text);
// Port after the last ":" of the normalised address (trailing "/" removed), 0 if none or out of range.
int ServerPortOf(std::string_view text);

}  // namespace kelvra::config
