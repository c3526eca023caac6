/*
 * Reports download progress, either as one terminal line that is repainted after a carriage return
 * or as separate lines for logs and pipes. A single file goes through Start, Update and Done of
 * CLIReporter or LineReporter, which keep the start time, the resume point and the last print time
 * to compute speeds and limit output. For several files at once, a ModelProgress hands out one
 * reporter per file, and these pass their calls under one lock to a shared view. Start has to come
 * before Update and Done, since it sets the name, size and time they use. Output and clock are
 * passed in as functions, so both can be replaced.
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

// The format must take exactly one double. Output beyond 63 characters would be cut off, not
// overrun the buffer.
std::string printf1(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

NowFunc steadyNow() {
  return [] { return Clock::now(); };
}

// Tests for a character device, so regular files and pipes give false, as does a stream whose
// fstat fails.
bool isTerminal(std::FILE* stream) {
  struct stat st {};
  return fstat(fileno(stream), &st) == 0 && S_ISCHR(st.st_mode);
}

// Fills up to 80 bytes with blanks, so that after a carriage return a short line also covers the
// rest of a longer one. Longer lines are not cut.
std::string padded(std::string line) {
  if (line.size() < 80) line.append(80 - line.size(), ' ');
  return line;
}

std::string checkingLine(const std::string& fileName, int64_t done, int64_t of) {
  std::string line = "\u21bb " + fileName + "   checking the part already there";
  if (of > 0) line += printf1("   %3.0f", static_cast<double>(done) * 100 / static_cast<double>(of)) + "%";
  return padded(std::move(line));
}

// The terminal's status line for `label` with n of total bytes, `resumeAt` of them there before
// this run began `elapsed` ago.
std::string statusText(const std::string& label, int64_t n, int64_t total, int64_t resumeAt, Duration elapsed) {
  std::string line = "\u2193 " + label + "   ";
  if (total <= 0) {
    line += formatBytes(n);
  } else {
    double pct = static_cast<double>(n) * 100 / static_cast<double>(total);
    line += printf1("%3.0f", pct) + "%   " + formatBytes(n) + " / " + formatBytes(total);
  }
  // The speed counts only what this run transferred, not the part that was already there.
  if (elapsed > 500ms && n > resumeAt) {
    double rate = static_cast<double>(n - resumeAt) / seconds(elapsed);
    line += "   " + formatBytes(static_cast<int64_t>(rate)) + "/s";
    if (total > 0) {
      auto etaSecs = static_cast<int64_t>(static_cast<double>(total - n) / rate);
      line += "   ETA " + formatDuration(std::chrono::seconds(etaSecs));
    }
  }
  return padded(std::move(line));
}

std::string doneLine(const std::string& fileName, int64_t bytes, int64_t resumeAt, Duration elapsed) {
  return fmt::format("\r\u2713 {}   {}   {}/s   {}\n", fileName, formatBytes(bytes),
                     formatBytes(bytesPerSecond(bytes - resumeAt, elapsed)), formatDuration(elapsed));
}

}  // namespace

// The stream is borrowed: it is not closed here and must stay open as long as the function is in
// use. The flush matters because status lines end without a line feed and could otherwise sit in
// the buffer.
Output FileOutput(std::FILE* f) {
  return [f](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
  };
}

// Divides by 1024 until the whole part is below 1024 or the unit is TB, then prints one decimal.
// 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". From 1024 TB on the number simply grows.
std::string formatBytes(int64_t count) {
  if (count < 1024) return fmt::format("{} B", count);
  static constexpr char kUnits[] = "KMGT";
  int64_t q = count / 1024;
  int divisions = 1;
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
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has no
  // signed counterpart.
  uint64_t abs = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  uint64_t secs = (abs + 500000000ULL) / 1000000000ULL;
  // The sign is dropped when the value rounds to zero, so -0.4 s prints as "0s" and not "-0s".
  std::string out = neg && secs > 0 ? "-" : "";
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes are kept after hours even when zero: 3600 seconds print as "1h0m0s".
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
  // Forgets the last print, which may come from Checking a moment ago, so that the Update below
  // paints at once. The fields above must be set first because that Update reads them.
  lastPrint_.reset();
  // Padded like a status line, so it covers the line of the check that came before.
  if (resumeAt_ > 0) out_("\r" + padded(resumeLine(resumeAt_, totalBytes_)) + "\n");
  Update(resumeAt_);
}

void CLIReporter::Checking(const std::string& fileName, int64_t done, int64_t of) {
  TimePoint now = now_();
  // At most one repaint in 250 ms, except for the closing call with done equal to of, which gets
  // through so that the line ends at 100%.
  if (lastPrint_ && now - *lastPrint_ < 250ms && done < of) return;
  lastPrint_ = now;
  out_("\r" + checkingLine(fileName, done, of));
}

void CLIReporter::Update(int64_t bytes) {
  TimePoint now = now_();
  // Updates that come too soon are dropped, not queued. The final count is not lost, because Done
  // prints without this limit.
  if (lastPrint_ && now - *lastPrint_ < 250ms) return;
  lastPrint_ = now;
  out_("\r" + statusLine(bytes, now));
}

std::string CLIReporter::statusLine(int64_t n, TimePoint now) const {
  return statusText(fileName_, n, totalBytes_, resumeAt_, now - startTime_);
}

void CLIReporter::Done(int64_t bytes) { out_(doneLine(fileName_, bytes, resumeAt_, now_() - startTime_)); }

// ---- LineReporter ----

LineReporter::LineReporter(std::FILE* out, int step, Duration minGap, Duration unknown)
    : LineReporter(FileOutput(out), step, minGap, unknown, steadyNow()) {}

// A step below 1 becomes 1, since the percentages are divided by it.
LineReporter::LineReporter(Output out, int step, Duration minGap, Duration unknown, NowFunc now)
    : out_(std::move(out)), step_(step > 0 ? step : 1), minGap_(minGap), unknown_(unknown), now_(std::move(now)) {}

std::string LineReporter::rate(int64_t n, TimePoint now) const {
  return formatBytes(bytesPerSecond(n - resumeAt_, now - startTime_)) + "/s";
}

void LineReporter::Start(const std::string& fileName, int64_t totalBytes, int64_t resumeAt) {
  fileName_ = fileName;
  totalBytes_ = totalBytes;
  resumeAt_ = resumeAt > 0 ? resumeAt : 0;
  // Setting lastPrint_ here makes the first progress line wait for the minimum gap too.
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
  // Only the call with done at 0 prints, which gives one line per check however often progress is
  // reported.
  if (done == 0) out_(fmt::format("resuming {}: checking the {} already there\n", fileName, formatBytes(of)));
}

void LineReporter::Update(int64_t bytes) {
  TimePoint now = now_();
  if (now - lastPrint_ < minGap_) return;
  if (totalBytes_ <= 0) {
    // Without a size there are no percentages to go by, so time alone decides, and both gaps must
    // have passed.
    if (now - lastPrint_ < unknown_) return;
    out_(fmt::format("downloading {}: {}  {}\n", fileName_, formatBytes(bytes), rate(bytes, now)));
    lastPrint_ = now;
    return;
  }
  int64_t pct = bytes * 100 / totalBytes_;
  // Nothing is printed from 100% on, because Done writes the closing line.
  if (pct < lastPct_ + step_ || pct > 99) return;
  // The step reached is stored and printed, not the exact value: at 37% with step 10 the line says
  // 30%, and the next is due at 40%. Steps skipped between two updates are not made up for.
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
  if (isTerminal(stream)) return std::make_unique<CLIReporter>(stream);
  return std::make_unique<LineReporter>(stream, 10, std::chrono::seconds(1), std::chrono::seconds(10));
}

// ---- Files of one model side by side ----

namespace {

// One lock for the model and every file's reporter; each file's calls arrive through Forward.
class SharedProgress : public ModelProgress, public std::enable_shared_from_this<SharedProgress> {
 public:
  // What the views know about one file. Both start and resumeAt are kept per file, so its speed
  // covers only its own time and its own new bytes.
  struct FileState {
    std::string name;
    int64_t total = 0, resumeAt = 0, n = 0;
    TimePoint start{};
    bool started = false;
    std::unique_ptr<Reporter> own;  // the file's own reporter, where the view has one
  };

  // Needs the object to be owned by a shared_ptr, or shared_from_this throws; the factory
  // functions below see to that. The new file counts as not started until its Start call.
  std::unique_ptr<Reporter> File() override {
    std::lock_guard lk(mu_);
    files_.push_back(std::make_unique<FileState>());
    files_.back()->own = ownReporter();
    return std::make_unique<Forward>(shared_from_this(), files_.back().get());
  }

 protected:
  // Called with mu_ held. Null means that the view draws the file itself through the hooks below.
  // Those hooks run under the same lock, which is not recursive, so they must not take it again.
  virtual std::unique_ptr<Reporter> ownReporter() { return nullptr; }
  virtual void checking(FileState& f, int64_t done, int64_t of) = 0;
  virtual void started(FileState& f) = 0;
  virtual void updated(FileState& f) = 0;
  virtual void done(FileState& f) = 0;

  int startedCount() const {
    int n = 0;
    for (const auto& f : files_) n += f->started;
    return n;
  }
  // Sums over the files started so far; total 0 when one of them has no declared size.
  void sums(int64_t& n, int64_t& total, int64_t& resumeAt) const {
    n = total = resumeAt = 0;
    bool unknown = false;
    for (const auto& f : files_) {
      if (!f->started) continue;
      n += f->n;
      resumeAt += f->resumeAt;
      if (f->total <= 0) unknown = true;
      total += f->total;
    }
    if (unknown) total = 0;
  }

  std::mutex mu_;  // guards everything of the model and its files
  // Held by pointer so that a FileState keeps its address when the vector grows; each Forward
  // points at one. Entries are not removed while the model lives.
  std::vector<std::unique_ptr<FileState>> files_;
  std::optional<TimePoint> first_;  // the first file's start

 private:
  // The reporter a caller gets for one file. It shares ownership of the model, so the FileState it
  // points to stays valid even if the caller lets go of the model first.
  class Forward final : public Reporter {
   public:
    Forward(std::shared_ptr<SharedProgress> m, FileState* f) : m_(std::move(m)), f_(f) {}
    void Start(const std::string& name, int64_t total, int64_t resumeAt) override {
      std::lock_guard lk(m_->mu_);
      f_->name = name;
      f_->total = total;
      f_->resumeAt = f_->n = resumeAt > 0 ? resumeAt : 0;
      f_->started = true;
      // Set once and before the started hook, since the views measure the model's elapsed time
      // from it.
      if (!m_->first_) m_->first_ = m_->now();
      f_->start = m_->now();
      // The file's own reporter runs before the hook, so its line comes out ahead of the model's.
      if (f_->own) f_->own->Start(name, total, resumeAt);
      m_->started(*f_);
    }
    void Update(int64_t n) override {
      std::lock_guard lk(m_->mu_);
      f_->n = n;
      if (f_->own) f_->own->Update(n);
      m_->updated(*f_);
    }
    void Done(int64_t n) override {
      std::lock_guard lk(m_->mu_);
      f_->n = n;
      if (f_->own) f_->own->Done(n);
      m_->done(*f_);
    }
    void Checking(const std::string& name, int64_t done, int64_t of) override {
      std::lock_guard lk(m_->mu_);
      // A check does not mark the file as started, so its bytes stay out of the sums until Start.
      f_->name = name;
      if (f_->own) f_->own->Checking(name, done, of);
      m_->checking(*f_, done, of);
    }

   private:
    std::shared_ptr<SharedProgress> m_;
    FileState* f_;
  };

 protected:
  virtual TimePoint now() const = 0;
};

// Draws all files on one shared status line. While only one file runs and none has delivered bytes
// before it, the line shows that file; otherwise it shows the whole model.
class TerminalProgress final : public SharedProgress {
 public:
  TerminalProgress(std::string model, Output out, NowFunc now)
      : model_(std::move(model)), out_(std::move(out)), now_(std::move(now)) {}

 private:
  TimePoint now() const override { return now_(); }

  void checking(FileState& f, int64_t done, int64_t of) override {
    TimePoint t = now_();
    if (lastPrint_ && t - *lastPrint_ < 250ms && done < of) return;
    lastPrint_ = t;
    out_("\r" + checkingLine(f.name, done, of));
  }
  void started(FileState& f) override {
    if (f.resumeAt > 0) out_("\r" + padded(resumeLine(f.resumeAt, f.total) + "   " + f.name) + "\n");
    // Lifts the 250 ms limit so that the new file shows at once.
    lastPrint_.reset();
    repaint();
  }
  void updated(FileState&) override { repaint(); }
  void done(FileState& f) override {
    out_(doneLine(f.name, f.n, f.resumeAt, now_() - f.start));
    // Clearing started takes the file out of sums, and its numbers move to the done counters, so
    // nothing is counted twice. Example: one file of 100 MB is done and another is at 50 of 200
    // MB, so the line shows 150 of 300 MB, 50%.
    f.started = false;  // its bytes stay in the model's count
    doneBytes_ += f.n;
    doneTotal_ += f.total;
    doneResume_ += f.resumeAt;
    lastPrint_.reset();
    // The finished file's line ended with a line feed, so the status line is drawn afresh below it
    // if other files still run.
    if (startedCount() > 0) repaint();
  }

  void repaint() {
    TimePoint t = now_();
    if (lastPrint_ && t - *lastPrint_ < 250ms) return;
    lastPrint_ = t;
    const int running = startedCount();
    if (running == 0) return;
    if (running == 1 && doneBytes_ == 0) {
      for (const auto& f : files_)
        if (f->started) out_("\r" + statusText(f->name, f->n, f->total, f->resumeAt, t - f->start));
      return;
    }
    int64_t n = 0, total = 0, resumeAt = 0;
    sums(n, total, resumeAt);
    // If a running file has no known size, the total stays 0 and statusText leaves out the
    // percentage and the ETA.
    if (total > 0) total += doneTotal_;
    const std::string label = fmt::format("{} ({} files)", model_, running + finished());
    out_("\r" + statusText(label, n + doneBytes_, total, resumeAt + doneResume_, t - *first_));
  }
  // Tells files that ended from those that have not begun by their byte count, so a file that
  // ended with no bytes is not counted.
  int finished() const {
    int n = 0;
    for (const auto& f : files_) n += !f->started && f->n > 0;
    return n;
  }

  std::string model_;
  Output out_;
  NowFunc now_;
  std::optional<TimePoint> lastPrint_;
  int64_t doneBytes_ = 0, doneTotal_ = 0, doneResume_ = 0;  // of the files done
};

// Gives each file its own LineReporter and adds lines for the whole model. Finished files keep
// their started mark here, unlike in TerminalProgress, so sums goes on including them.
class LineProgress final : public SharedProgress {
 public:
  LineProgress(std::string model, Output out, int step, Duration minGap, Duration unknown, NowFunc now)
      : model_(std::move(model)), out_(std::move(out)), step_(step > 0 ? step : 1), minGap_(minGap),
        unknown_(unknown), now_(std::move(now)) {}

 private:
  TimePoint now() const override { return now_(); }
  // Each file gets copies of the output and the clock and keeps its own step and gap, so one
  // file's lines do not hold back another's.
  std::unique_ptr<Reporter> ownReporter() override {
    return std::make_unique<LineReporter>(out_, step_, minGap_, unknown_, now_);
  }
  void checking(FileState&, int64_t, int64_t) override {}
  void started(FileState&) override {}
  void updated(FileState&) override { modelLine(); }
  void done(FileState&) override { modelLine(); }

  // A line for the whole model at each step, once more than one file is on the way.
  void modelLine() {
    if (startedCount() < 2) return;
    int64_t n = 0, total = 0, resumeAt = 0;
    sums(n, total, resumeAt);
    TimePoint t = now_();
    // lastPrint_ is empty until the first model line, so that one does not wait for the gap.
    if (total <= 0 || (lastPrint_ && t - *lastPrint_ < minGap_)) return;
    int64_t pct = n * 100 / total;
    // The percentage can fall when another file starts and adds its size to the total. No line is
    // printed then until it passes the last printed step again. Example: 50 of 100 MB and 70 of
    // 300 MB give 120 of 400 MB, which is 30%.
    if (pct < lastPct_ + step_ || pct > 99) return;
    lastPct_ = static_cast<int>(pct / step_ * step_);
    lastPrint_ = t;
    out_(fmt::format("downloading {}: {}%  {} / {}  {}/s\n", model_, lastPct_, formatBytes(n), formatBytes(total),
                     formatBytes(bytesPerSecond(n - resumeAt, t - *first_))));
  }

  std::string model_;
  Output out_;
  int step_;
  Duration minGap_, unknown_;
  NowFunc now_;
  std::optional<TimePoint> lastPrint_;
  int lastPct_ = 0;
};

// Lets several files share one existing reporter by letting in one call at a time. The inner
// reporter sees the calls of all files mixed, in the order in which they get the lock.
class SerialProgress final : public ModelProgress {
 public:
  explicit SerialProgress(std::shared_ptr<Reporter> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<Reporter> File() override {
    struct Locked final : Reporter {
      // A plain pointer without ownership: the SerialProgress must outlive each reporter it hands
      // out.
      SerialProgress* p;
      explicit Locked(SerialProgress* s) : p(s) {}
      void Start(const std::string& f, int64_t t, int64_t r) override {
        std::lock_guard lk(p->mu_);
        p->inner_->Start(f, t, r);
      }
      void Update(int64_t n) override {
        std::lock_guard lk(p->mu_);
        p->inner_->Update(n);
      }
      void Done(int64_t n) override {
        std::lock_guard lk(p->mu_);
        p->inner_->Done(n);
      }
      void Checking(const std::string& f, int64_t d, int64_t o) override {
        std::lock_guard lk(p->mu_);
        p->inner_->Checking(f, d, o);
      }
    };
    return std::make_unique<Locked>(this);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Reporter> inner_;
};

}  // namespace

std::shared_ptr<ModelProgress> TerminalModelProgress(std::string model, Output out, NowFunc now) {
  return std::make_shared<TerminalProgress>(std::move(model), std::move(out), std::move(now));
}

std::shared_ptr<ModelProgress> LineModelProgress(std::string model, Output out, int step, Duration minGap,
                                                 Duration unknown, NowFunc now) {
  return std::make_shared<LineProgress>(std::move(model), std::move(out), step, minGap, unknown, std::move(now));
}

// Passing terminal as true picks the terminal view whatever the stream is. Otherwise lines come at
// steps of 10%, at least one second apart, or every ten seconds for a file of unknown size.
std::shared_ptr<ModelProgress> ModelProgressFor(std::string model, std::FILE* stream, bool terminal) {
  if (terminal || isTerminal(stream)) return TerminalModelProgress(std::move(model), FileOutput(stream), steadyNow());
  return LineModelProgress(std::move(model), FileOutput(stream), 10, std::chrono::seconds(1), std::chrono::seconds(10),
                           steadyNow());
}

std::shared_ptr<ModelProgress> SerialModelProgress(std::shared_ptr<Reporter> inner) {
  return std::make_shared<SerialProgress>(std::move(inner));
}

}  // namespace kelvra::progress
