// Shared parts of the demo engine's two executables (sd-server, sd-cli).
//
// The demo engine is a test-pattern generator that speaks the outside
// engine's interface: same flags, same log and progress line formats, same
// HTTP routes. It never runs a diffusion model. Every fault that tests need
// is switched on through KELVRA_DEMO_* environment variables (README.md).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvra::demoengine {

enum class Level { Debug, Info, Warn, Error };

// Writes one log line in the engine's format: "[INFO ] file.cpp:12   - msg".
// Debug, Info and Warn go to stdout, Error to stderr; every line is flushed
// because the output usually goes to a log file that others follow.
void logLine(Level level, const char* file, int line, const std::string& msg);
void setVerbose(bool verbose);

#define DEMO_LOG(level, ...)                                                         \
  ::kelvra::demoengine::logLine(level, __FILE_NAME__, __LINE__, fmt::format(__VA_ARGS__))
#define LOG_DEBUG(...) DEMO_LOG(::kelvra::demoengine::Level::Debug, __VA_ARGS__)
#define LOG_INFO(...) DEMO_LOG(::kelvra::demoengine::Level::Info, __VA_ARGS__)
#define LOG_WARN(...) DEMO_LOG(::kelvra::demoengine::Level::Warn, __VA_ARGS__)
#define LOG_ERROR(...) DEMO_LOG(::kelvra::demoengine::Level::Error, __VA_ARGS__)

// Flushes all output and ends the process at once with the status, the way
// a crashing engine would (no destructors, no atexit handlers).
[[noreturn]] void quickExit(int status);

enum class BarKind { Loading, Sampling };

// Draws one state of a progress bar: "\r  |====>   | 3/20 - 1.25it/s\x1b[K".
// Only the last step (step == steps) ends with a line feed.
void progressBar(BarKind kind, int step, int steps, const std::string& speed);
std::string samplingSpeed(double secondsPerStep);
std::string loadingSpeed(double bytesPerSecond);

enum class Program { Server, Cli };

// The parsed command line. Value options keep every occurrence in order
// (the last one counts, -r may be repeated); switches are a set.
struct Params {
  std::map<std::string, std::vector<std::string>> values;  // keyed by long name
  std::vector<std::string> switches;                       // long names

  bool has(const std::string& name) const;
  std::string get(const std::string& name, const std::string& def = "") const;
  const std::vector<std::string>& all(const std::string& name) const;
  bool flag(const std::string& name) const;
  int64_t getInt(const std::string& name, int64_t def) const;
  double getFloat(const std::string& name, double def) const;
};

// Parses the engine's flags. Prints the help and exits 0 on -h/--help;
// prints the help, "error: ..." to stderr and exits 1 on any bad argument.
Params parseArgs(int argc, char** argv, Program program);
void printHelp(Program program, const char* argv0);

// Environment switches.
std::optional<int64_t> envInt(const char* name);
int64_t envInt(const char* name, int64_t def);
bool envFlag(const char* name);

// Appends one JSON line to the file named by KELVRA_DEMO_RECORD, if set. Once recordModel
// named the model file, every line but the start carries it as "model".
void record(const nlohmann::json& event);
void recordModel(std::string modelFile);
void recordStart(int argc, char** argv);

// Logs a warning when SIGTERM arrives blocked or ignored from the parent:
// the engine installs no handlers and relies on the default disposition.
void warnIfTermSignalMasked();

// Checks that the model file and every component file exist and are
// readable; logs an ERROR line for each fault. True when all is well.
bool checkModelFiles(const Params& params);

// Simulates loading the model files: loading bar, KELVRA_DEMO_LOAD_MS,
// KELVRA_DEMO_EXIT_DURING_LOAD and KELVRA_DEMO_HANG. A single-file
// checkpoint given with --diffusion-model is refused with exit status 1.
void simulateLoad(const Params& params);

// Sampling bar over the given steps, spending KELVRA_DEMO_JOB_MS in total.
void simulateSampling(int steps);

// Content that marks a test file as a whole single-file checkpoint.
inline constexpr std::string_view kCheckpointMarker = "KELVRA-TEST-CHECKPOINT";
bool isSingleFileCheckpoint(const std::string& path);

// Image size limits: beyond these the engine answers with an error instead
// of trying to allocate a huge picture.
inline constexpr int kMaxSide = 4096;

// A deterministic RGB picture (3 bytes per pixel, rows top to bottom) from
// seed, prompt and size; `salt` mixes in further inputs (init images).
std::vector<uint8_t> renderPattern(int width, int height, int64_t seed, std::string_view prompt,
                                   uint64_t salt = 0);
uint64_t hashBytes(std::string_view data, uint64_t h = 0xcbf29ce484222325ULL);

// An 8-bit RGB PNG (IHDR, IDAT, IEND) of the picture.
std::string encodePng(int width, int height, const std::vector<uint8_t>& rgb);

std::string base64Encode(std::string_view data);
// Standard alphabet with padding; white space is ignored. Empty on error.
std::optional<std::string> base64Decode(std::string_view text);

int64_t randomSeed();
bool readFile(const std::string& path, std::string& out);

}  // namespace kelvra::demoengine
