#pragma once
// Download progress reporters: silent, a self-overwriting terminal line, and one line per step
// for logs. A reporter serves one file at a time (Start resets it) and has no lock: it is called
// only from the task that downloads.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::progress {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;
// Seams for tests: where text goes and what time it is.
using Output = std::function<void(std::string_view)>;
using NowFunc = std::function<TimePoint()>;

// Writes to a stdio stream and flushes, so a terminal shows the repaint at once.
Output FileOutput(std::FILE* f);

// Start(name, total) once, Update(n) any number of times, Done(n) once on success.
// A total of 0 or less means the size is not declared.
//
// A download that continues a partial file starts with resumeAt, the bytes already there: the
// counts of Update and Done include them, while speed and time left count only the bytes
// transferred in this run. Before such a start, Checking may report the hashing of those bytes.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Start(const std::string& fileName, int64_t totalBytes, int64_t resumeAt = 0) = 0;
  virtual void Update(int64_t bytes) = 0;
  virtual void Done(int64_t bytes) = 0;
  virtual void Checking(const std::string& fileName, int64_t done, int64_t of) {
    (void)fileName, (void)done, (void)of;
  }
};

// "resuming at 7.2 GB of 12.0 GB" ("resuming at 7.2 GB" when the total is not declared).
std::string resumeLine(int64_t resumeAt, int64_t totalBytes);

class Noop final : public Reporter {
 public:
  void Start(const std::string&, int64_t, int64_t = 0) override {}
  void Update(int64_t) override {}
  void Done(int64_t) override {}
};

// One status line repainted in place ("\r...") at most four times a second.
class CLIReporter final : public Reporter {
 public:
  explicit CLIReporter(std::FILE* out);
  CLIReporter(Output out, NowFunc now);
  void Start(const std::string& fileName, int64_t totalBytes, int64_t resumeAt = 0) override;
  void Update(int64_t bytes) override;
  void Done(int64_t bytes) override;
  void Checking(const std::string& fileName, int64_t done, int64_t of) override;

 private:
  std::string statusLine(int64_t n, TimePoint now) const;

  Output out_;
  NowFunc now_;
  std::string fileName_;
  int64_t totalBytes_ = 0;
  int64_t resumeAt_ = 0;
  TimePoint startTime_{};
  std::optional<TimePoint> lastPrint_;  // empty: the next repaint is due at once
};

// One line per `step` percent, at most one per `minGap`; every `unknown` when the size is not
// declared. Never prints a 100 % line: the final line is Done's.
class LineReporter final : public Reporter {
 public:
  LineReporter(std::FILE* out, int step, Duration minGap, Duration unknown);
  LineReporter(Output out, int step, Duration minGap, Duration unknown, NowFunc now);
  void Start(const std::string& fileName, int64_t totalBytes, int64_t resumeAt = 0) override;
  // One line when the check of a part begins, so a log shows why nothing moves for a while.
  void Checking(const std::string& fileName, int64_t done, int64_t of) override;
  void Update(int64_t bytes) override;
  void Done(int64_t bytes) override;

 private:
  std::string rate(int64_t n, TimePoint now) const;

  Output out_;
  int step_;
  Duration minGap_;
  Duration unknown_;
  NowFunc now_;
  std::string fileName_;
  int64_t totalBytes_ = 0;
  int64_t resumeAt_ = 0;
  TimePoint startTime_{};
  int lastPct_ = 0;
  TimePoint lastPrint_{};
};

// Progress of the files of one model fetched side by side, as one: the model's bytes so far, its
// total (the sum of the totals announced so far) and its speed. File() gives each file a reporter
// of its own, which its task calls as it would any reporter; all of them and the combined view
// share one lock, so they may be called from several tasks at once.
//
// On a terminal: one line repainted in place for the whole model (the single file's own line
// while only one file is on the way), and each file's own line above it once that file is done.
// Elsewhere: every file's lines as the line reporter writes them, plus a line for the model at
// each step of `step` percent.
class ModelProgress {
 public:
  virtual ~ModelProgress() = default;
  virtual std::unique_ptr<Reporter> File() = 0;
};

std::shared_ptr<ModelProgress> TerminalModelProgress(std::string model, Output out, NowFunc now);
std::shared_ptr<ModelProgress> LineModelProgress(std::string model, Output out, int step, Duration minGap,
                                                 Duration unknown, NowFunc now);
// What ForOutput would pick for the stream; `terminal` forces the terminal view.
std::shared_ptr<ModelProgress> ModelProgressFor(std::string model, std::FILE* stream, bool terminal = false);
// Hands every file's calls to one reporter, one call at a time (a silent one, or a reporter made
// for one file at a time whose lines interleave).
std::shared_ptr<ModelProgress> SerialModelProgress(std::shared_ptr<Reporter> inner);

// A terminal gets a CLIReporter, anything else (file, pipe) a LineReporter with step 10,
// one line a second at most, and a line every 10 seconds for undeclared sizes.
std::unique_ptr<Reporter> ForOutput(std::FILE* stream);

// 512 B, 1.0 KB, 1.5 GB: powers of 1024, the unit chosen from the integer quotient
// (so 1048575 is 1024.0 KB). Counts of 1024 TB and more stay in TB.
std::string formatBytes(int64_t count);
// Rounded to whole seconds: 0s, 45s, 1m5s, 1h0m3s, -5s.
std::string formatDuration(Duration d);

}  // namespace kelvra::progress
