/*
 * Turns byte counts into progress text, either as one terminal line repainted after a carriage
 * return or as separate lines for a log. Start stores the name, total, resume point and start
 * time, and Update and Done measure speed and elapsed time from those, so Start has to come first.
 * Both reporters send text through an Output and read time through a NowFunc. Calls to Update that
 * come too soon after the last print are dropped, while Done writes regardless of the time passed.
 */
#include "internal/progress/progress.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace kelvra::progress {

namespace {

using namespace std::chrono_literals;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes per second as a whole number; 0 when no time has passed.
int64_t bytesPerSecond(int64_t n, Duration elapsed) {
  double s = seconds(elapsed);
  if (s <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(n) / s);
}

// The format must take exactly one double; a result longer than 63 characters is cut off by the
// buffer.
std::string printf1(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

NowFunc steadyNow() {
  return [] { return Clock::now(); };
}

}  // namespace

Output FileOutput(std::FILE* f) {
  return [f](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
  };
}

std::string formatBytes(int64_t count) {
  // Negative counts also end here and are printed as plain bytes, so -2048 gives "-2048 B".
  if (count < 1024) return fmt::format("{} B", count);
  static constexpr char kUnits[] = "KMGT";
  int64_t q = count / 1024;
  int divisions = 1;
  // The integer quotient picks the unit: 1610612736 gives q = 1572864, then 1536, then 1, so
  // divisions is 3 and the unit is G. The limit of 4 keeps the index inside kUnits.
  while (q >= 1024 && divisions < 4) {
    q /= 1024;
    ++divisions;
  }
  double v = static_cast<double>(count) / std::pow(1024.0, divisions);
  return printf1("%.1f", v) + " " + kUnits[divisions - 1] + "B";
}

std::string formatDuration(Duration d) {
  // Round to whole seconds, halves away from zero.
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating as unsigned is defined even for the smallest int64_t, where -ns would overflow.
  uint64_t abs = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  uint64_t secs = (abs + 500000000ULL) / 1000000000ULL;
  // The sign depends on the rounded value, so -400ms gives "0s" and not "-0s".
  std::string out = neg && secs > 0 ? "-" : "";
  // 3725 seconds split into h = 1, m = 62 % 60 = 2 and s = 5.
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}s", s);
  return out;
}

// ---- CLIReporter ----

CLIReporter::CLIReporter(std::FILE* out) : CLIReporter(FileOutput(out), steadyNow()) {}

CLIReporter::CLIReporter(Output out, NowFunc now) : out_(std::move(out)), now_(std::move(now)) {}

std::string resumeLine(int64_t resumeAt, int64_t totalBytes) {
  if (totalBytes <= 0) return "resuming at " + formatBytes(resumeAt);
  return "resuming at " + formatBytes(resumeAt) + " of " + formatBytes(totalBytes);
}

void CLIReporter::Start(const std::string& fileName, int64_t totalBytes, int64_t resumeAt) {
  fileName_ = fileName;
  totalBytes_ = totalBytes;
  resumeAt_ = resumeAt > 0 ? resumeAt : 0;
  startTime_ = now_();
  // Forgets the last repaint, be it from Checking or from a previous file, so the Update at the
  // end of Start is not throttled away.
  lastPrint_.reset();
  if (resumeAt_ > 0) {
    // Padded like a status line, so it covers the line of the check that came before.
    std::string line = resumeLine(resumeAt_, totalBytes_);
    if (line.size() < 80) line.append(80 - line.size(), ' ');
    out_("\r" + line + "\n");
  }
  Update(resumeAt_);
}

// Runs before Start, so it works from its arguments instead of the stored name and total. It
// shares only lastPrint_ with Update.
void CLIReporter::Checking(const std::string& fileName, int64_t done, int64_t of) {
  TimePoint now = now_();
  // The last condition lets the finished check (done equal to of) through even within 250 ms.
  if (lastPrint_ && now - *lastPrint_ < 250ms && done < of) return;
  lastPrint_ = now;
  std::string line = "\u21bb " + fileName + "   checking the part already there";
  if (of > 0) line += printf1("   %3.0f", static_cast<double>(done) * 100 / static_cast<double>(of)) + "%";
  if (line.size() < 80) line.append(80 - line.size(), ' ');
  out_("\r" + line);
}

void CLIReporter::Update(int64_t bytes) {
  TimePoint now = now_();
  if (lastPrint_ && now - *lastPrint_ < 250ms) return;
  lastPrint_ = now;
  out_("\r" + statusLine(bytes, now));
}

std::string CLIReporter::statusLine(int64_t n, TimePoint now) const {
  std::string line = "\u2193 " + fileName_ + "   ";
  if (totalBytes_ <= 0) {
    line += formatBytes(n);
  } else {
    // Multiplying as double avoids the integer overflow that n * 100 could cause.
    double pct = static_cast<double>(n) * 100 / static_cast<double>(totalBytes_);
    line += printf1("%3.0f", pct) + "%   " + formatBytes(n) + " / " + formatBytes(totalBytes_);
  }
  Duration elapsed = now - startTime_;
  // The speed counts only what this run transferred, not the part that was already there.
  if (elapsed > 500ms && n > resumeAt_) {
    // The condition above makes the rate positive, so the ETA can divide by it. Resumed at 100,
    // now at 400 after 3 s: 100 B/s, and a total of 1000 leaves 600 bytes, or 6s.
    double rate = static_cast<double>(n - resumeAt_) / seconds(elapsed);
    line += "   " + formatBytes(static_cast<int64_t>(rate)) + "/s";
    if (totalBytes_ > 0) {
      auto etaSecs = static_cast<int64_t>(static_cast<double>(totalBytes_ - n) / rate);
      line += "   ETA " + formatDuration(std::chrono::seconds(etaSecs));
    }
  }
  // Blanks overwrite the tail of a longer earlier line. The width is counted in bytes, and the
  // arrow takes three of them.
  if (line.size() < 80) line.append(80 - line.size(), ' ');
  return line;
}

// The newline ends the repainted line, so later output starts below it.
void CLIReporter::Done(int64_t bytes) {
  Duration elapsed = now_() - startTime_;
  out_(fmt::format("\r\u2713 {}   {}   {}/s   {}\n", fileName_, formatBytes(bytes),
                   formatBytes(bytesPerSecond(bytes - resumeAt_, elapsed)), formatDuration(elapsed)));
}

// ---- LineReporter ----

LineReporter::LineReporter(std::FILE* out, int step, Duration minGap, Duration unknown)
    : LineReporter(FileOutput(out), step, minGap, unknown, steadyNow()) {}

// A step of 0 or less becomes 1, because Start and Update divide by it.
LineReporter::LineReporter(Output out, int step, Duration minGap, Duration unknown, NowFunc now)
    : out_(std::move(out)), step_(step > 0 ? step : 1), minGap_(minGap), unknown_(unknown), now_(std::move(now)) {}

std::string LineReporter::rate(int64_t n, TimePoint now) const {
  return formatBytes(bytesPerSecond(n - resumeAt_, now - startTime_)) + "/s";
}

void LineReporter::Start(const std::string& fileName, int64_t totalBytes, int64_t resumeAt) {
  fileName_ = fileName;
  totalBytes_ = totalBytes;
  resumeAt_ = resumeAt > 0 ? resumeAt : 0;
  // The start line counts as a print, so the first progress line waits for the gap too.
  startTime_ = lastPrint_ = now_();
  lastPct_ = 0;
  if (resumeAt_ > 0) {
    out_(resumeLine(resumeAt_, totalBytes_) + "\n");
    // The steps already behind the resume point are not printed again.
    if (totalBytes_ > 0) lastPct_ = static_cast<int>(resumeAt_ * 100 / totalBytes_ / step_ * step_);
  }
  out_(fmt::format("downloading {} ({})\n", fileName_, totalBytes_ > 0 ? formatBytes(totalBytes_) : "unknown size"));
}

void LineReporter::Checking(const std::string& fileName, int64_t done, int64_t of) {
  // Prints only for the call with done == 0, so a caller that never reports 0 gets no line.
  if (done == 0) out_(fmt::format("resuming {}: checking the {} already there\n", fileName, formatBytes(of)));
}

void LineReporter::Update(int64_t bytes) {
  TimePoint now = now_();
  if (now - lastPrint_ < minGap_) return;
  if (totalBytes_ <= 0) {
    // Without a total both gaps must have passed, so the longer one decides.
    if (now - lastPrint_ < unknown_) return;
    out_(fmt::format("downloading {}: {}  {}\n", fileName_, formatBytes(bytes), rate(bytes, now)));
    lastPrint_ = now;
    return;
  }
  int64_t pct = bytes * 100 / totalBytes_;
  if (pct < lastPct_ + step_ || pct > 99) return;
  // Rounded down to a step: with step 10, a jump to 37 prints 30 and the next line is due at 40.
  lastPct_ = static_cast<int>(pct / step_ * step_);
  out_(fmt::format("downloading {}: {}%  {} / {}  {}\n", fileName_, lastPct_, formatBytes(bytes),
                   formatBytes(totalBytes_), rate(bytes, now)));
  lastPrint_ = now;
}

void LineReporter::Done(int64_t bytes) {
  TimePoint now = now_();
  out_(fmt::format("downloaded {}: {} in {} ({})\n", fileName_, formatBytes(bytes), formatDuration(now - startTime_),
                   rate(bytes, now)));
}

std::unique_ptr<Reporter> ForOutput(std::FILE* stream) {
  struct stat st {};
  // A stream whose fstat fails gets the LineReporter, like a file or pipe.
  if (fstat(fileno(stream), &st) == 0 && S_ISCHR(st.st_mode)) return std::make_unique<CLIReporter>(stream);
  return std::make_unique<LineReporter>(stream, 10, std::chrono::seconds(1), std::chrono::seconds(10));
}

}  // namespace kelvra::progress
