/*
 * Exercises the download code from single building blocks up to whole transfers. The network tests
 * talk to a fake hub on the local machine that logs its requests under the host names "hub" and
 * "cdn", and a download is judged by that log, by what a recording reporter was told, by the
 * captured log text and by the files left in a fresh folder. Faults are chosen per hosted file,
 * and registering a name again changes what the next attempt meets. Folder listings are compared
 * whole, so a forgotten temporary file fails a test. The program also replaces fsync and rename
 * for its whole process, but notes the calls only while a flag is on.
 */
#include "internal/downloader/downloader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "tests/support/testing.h"
#include "tools/fake-hub/fake_hub.h"

// The order in which the download makes its file durable, seen from outside: this test program
// puts its own fsync and rename in front of the system's and notes each call while watching.
namespace syncwatch {
// Guards calls, because fsync and rename can be called from whichever thread is downloading.
std::mutex mu;
std::vector<std::string> calls;  // "fsync <path> <size>", "rename <from> <to>"
// Off by default, so calls made by other tests go straight through. It is atomic because the two
// wrappers read it without taking mu.
std::atomic<bool> on{false};

// Turns a descriptor back into a path through the link that Linux keeps under /proc/self/fd. The
// link shows the name the file has at this moment, so a part synced before its rename is noted
// under its ".part" name. A failed lookup gives "?", which matches no expected line.
std::string pathOf(int fd) {
  char buf[4096];
  // readlink does not terminate what it writes, so the string below is built from the returned
  // length rather than from the buffer alone.
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}
void note(std::string line) {
  std::lock_guard lock(mu);
  calls.push_back(std::move(line));
}
}  // namespace syncwatch

// A definition in the program itself is found before the C library's, so calls from the download
// code arrive here. RTLD_NEXT asks for the next definition after this one, the system's, and the
// static keeps the answer so the lookup runs once. Looking up plain "fsync" without RTLD_NEXT
// could find this function again and recurse.
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (syncwatch::on) {
    // The size at the moment of the call is part of the note, so that a sync of the finished part
    // can be told from a sync made while it was still shorter.
    struct stat st {};
    ::fstat(fd, &st);
    syncwatch::note("fsync " + syncwatch::pathOf(fd) + " " + std::to_string(st.st_size));
  }
  // The real sync still runs and its result is handed on, so watching does not change how the
  // download behaves.
  return real(fd);
}

// Works like the fsync wrapper above. The noexcept has to agree with the C library's declaration
// of rename, or the redefinition does not compile.
extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  // Noted before the real call, so the position in the list is that of the attempt, and a rename
  // that fails is listed too.
  if (syncwatch::on) syncwatch::note(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace kelvra::downloader {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The two 401 texts are compared in full: this one is expected when no token was given, the next
// one when the host refused the token that was sent. A change of wording in the downloader has to
// be made here as well.
const char* kNoTokenMsg =
    "HTTP 401 (Unauthorized): Dieses Modell erfordert Zugriffsberechtigungen. Bitte trage deinen "
    "HuggingFace-Token in der .env-Datei ein (HF_TOKEN=hf_...)";
const char* kBadTokenMsg =
    "HTTP 401 (Unauthorized): Der angegebene HF_TOKEN ist ungültig oder hat keine Berechtigung für dieses Modell";

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Records what a download tells its reporter.
struct RecordingReporter : progress::Reporter {
  std::string name;
  // -2 means Start was never called. It cannot be 0 or -1, since -1 is what Start passes for a
  // file of unknown length.
  int64_t total = -2;
  // Needs no lock, because the reporter is called from the thread that runs the download. Tests
  // with two downloads at once give each its own reporter.
  std::vector<int64_t> updates;
  // Stays empty until Done is called, so the failure tests can show that a failed download never
  // reported success.
  std::optional<int64_t> done;
  // The offset a download starts from: 0 for a fresh one, the number of kept bytes for a resumed
  // one, -1 when Start was never called.
  int64_t resumeAt = -1;
  int64_t checked = -1;  // the last count of Checking
  void Start(const std::string& n, int64_t t, int64_t at = 0) override {
    name = n;
    total = t;
    resumeAt = at;
  }
  void Checking(const std::string&, int64_t d, int64_t) override { checked = d; }
  void Update(int64_t b) override { updates.push_back(b); }
  void Done(int64_t b) override { done = b; }
};

// Builds a response from header lists given in request order. The last list becomes the final 200
// answer and those before it become 302 redirects, so two lists give the statuses 302, 200.
Response Chain(std::vector<std::vector<std::pair<std::string, std::string>>> hops) {
  Response r;
  for (size_t i = 0; i < hops.size(); ++i) {
    Hop h;
    h.status = i + 1 < hops.size() ? 302 : 200;
    h.headers = hops[i];
    r.hops.push_back(h);
  }
  return r;
}

// ---- Registry ----

TEST(Registry, SecondHolderWaitsCaseInsensitivelyAndReleaseIsIdempotent) {
  Registry reg;
  // This spelling and the two used below ("/tmp/models/a.gguf" and "/tmp/models//a.GGUF") all
  // clean and lower-case to "/tmp/models/a.gguf", so they must meet in one entry.
  auto first = reg.Acquire({}, "/tmp/Models/./A.gguf");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(reg.Busy("/tmp/models/a.gguf"));
  EXPECT_FALSE(reg.Busy("/tmp/models/b.gguf"));

  std::atomic<bool> acquired{false};
  std::jthread waiter([&] {
    auto second = reg.Acquire({}, "/tmp/models//a.GGUF");
    acquired = second.has_value();
  });
  // Gives a second holder that is wrongly let in the time to show itself. While first is held, a
  // correct Acquire cannot return, however the threads are scheduled.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(acquired.load());  // still held by the first
  (*first)();
  (*first)();  // a second call does nothing
  // The second Release lives inside the waiter's lambda, so it has been destroyed, and the entry
  // freed, once the join returns. The Busy check below depends on that.
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(reg.Busy("/tmp/models/a.gguf"));  // the waiter's release ran at scope end
}

TEST(Registry, CancelledWaiterHoldsNothing) {
  Registry reg;
  auto first = reg.Acquire({}, "/m/x");
  ASSERT_TRUE(first.has_value());
  std::stop_source src;
  // Filled by the waiting thread and read only after the join, so it needs no lock. The optional
  // also shows whether Acquire returned at all.
  std::optional<Result<Release>> got;
  std::jthread waiter([&] { got.emplace(reg.Acquire(src.get_token(), "/m/x")); });
  std::this_thread::sleep_for(50ms);
  src.request_stop();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), "context canceled");
  EXPECT_TRUE(got->error().cancelled());
  // The cancelled waiter must leave the entry alone: removing it would let a third caller in while
  // the first still holds the target.
  EXPECT_TRUE(reg.Busy("/m/x"));  // still the first holder's
  (*first)();
  EXPECT_FALSE(reg.Busy("/m/x"));
}

TEST(Registry, ManyWaitersProceedOneAtATime) {
  Registry reg;
  std::atomic<int> inside{0}, maxInside{0}, finished{0};
  std::vector<std::jthread> threads;
  // Eight threads compete for one target. If the registry let two in together, inside would reach
  // 2 and maxInside would keep that value.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto rel = reg.Acquire({}, "/m/shared");
      ASSERT_TRUE(rel.has_value());
      int now = ++inside;
      int prev = maxInside.load();
      // Raises maxInside to now without a lock. A failed exchange reloads prev, so the loop ends
      // either when this thread has stored its value or when another one has stored something at
      // least as large.
      while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
      }
      // Keeps the holder inside long enough for a second one to overlap with it if exclusion were
      // broken.
      std::this_thread::sleep_for(5ms);
      // Has to come before the lambda ends: rel is released there, and a successor that entered
      // before the decrement would be counted as a second holder.
      --inside;
      ++finished;
    });
  }
  // Destroying a jthread joins it, so all eight have finished before the counters are read.
  threads.clear();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(maxInside.load(), 1);
}

// ---- Building blocks ----

TEST(ExpectedSHA256, SearchesFinalResponseFirstAndAcceptsOnlyDigests) {
  // d1 and d2 differ so that the result shows which hop was read. With d1 on the redirect and d2
  // on the final answer, d2 must win; with only a plain "ETag" on the final answer, d1 must. An
  // unusable value on the final hop does not end the search, it goes on to the hop before.
  const std::string d1(64, 'a'), d2(64, 'b');
  std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    const char* name;
    Response resp;
    std::string want;
  } cases[] = {
      {"final first", Chain({{{"X-Linked-Etag", "\"" + d1 + "\""}}, {{"x-linked-etag", "\"" + d2 + "\""}}}), d2},
      {"redirect hop only", Chain({{{"X-Linked-Etag", "\"" + d1 + "\""}}, {{"ETag", "\"" + d2 + "\""}}}), d1},
      {"weak upper-case", Chain({{{"X-Linked-Etag", "W/\"" + upper + "\""}}, {}}), platform::ToLower(upper)},
      {"40 hex is no digest", Chain({{{"X-Linked-Etag", "\"" + std::string(40, 'c') + "\""}}, {}}), ""},
      {"non-hex", Chain({{{"X-Linked-Etag", std::string(64, 'g')}}, {}}), ""},
      {"none", Chain({{}, {}}), ""},
      {"unusable final, usable earlier", Chain({{{"X-Linked-Etag", d1}}, {{"X-Linked-Etag", "\"xyz\""}}}), d1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpectedSHA256(c.resp), c.want) << c.name;
}

TEST(Verifier, LengthThenDigest) {
  const std::string data(90, 'x');
  const std::string sum = fakehub::SHA256Hex(data);

  // The digest is that of the 90 bytes, so it would match. Only the declared length of 100 is
  // wrong, and the message must speak of the length.
  Verifier shortBody(sum, 100);
  shortBody.Write(data.data(), data.size());
  auto st = shortBody.Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Download unvollstaendig: 90 von 100 Bytes");

  const std::string other = fakehub::SHA256Hex("other");
  // Now the length is right and the digest is not. The body is given in two writes, 40 + 50 = 90
  // bytes, because count and hash have to run on across calls.
  Verifier wrong(other, 90);
  wrong.Write(data.data(), 40);
  wrong.Write(data.data() + 40, 50);
  st = wrong.Check();
  ASSERT_FALSE(st);
  // The message shows the first 12 of the 64 hex digits of each digest, the computed one first and
  // the expected one second.
  EXPECT_EQ(st.error().message(),
            "Download beschaedigt: SHA-256 " + sum.substr(0, 12) + " statt " + other.substr(0, 12));

  Verifier good(sum, 90);
  good.Write(data.data(), data.size());
  EXPECT_TRUE(good.Check());

  Verifier lengthOnly("", -1);  // neither length nor digest declared: anything goes
  lengthOnly.Write(data.data(), 7);
  EXPECT_TRUE(lengthOnly.Check());
}

TEST(TempFileTest, BesideTargetWithPattern) {
  TempDir dir;
  auto tf = TempFile(dir / "model.gguf");
  ASSERT_TRUE(tf.has_value()) << tf.error().message();
  // The descriptor belongs to the caller, so it is closed here; the file itself stays in the
  // test's folder.
  close(tf->fd);
  std::string name = fs::path(tf->path).filename().string();
  EXPECT_EQ(fs::path(tf->path).parent_path().string(), dir.path());
  EXPECT_THAT(name, StartsWith("model.gguf."));
  EXPECT_TRUE(name.ends_with(".tmp"));
  // Longer than the name with nothing between its two dots, which shows that a random piece was
  // put in.
  EXPECT_GT(name.size(), std::string("model.gguf..tmp").size());
}

TEST(AlreadyCompleteTest, OnlyNonEmptyNonFolders) {
  TempDir dir;
  EXPECT_FALSE(AlreadyComplete(dir / "missing"));
  writeFile(dir / "empty", "");
  EXPECT_FALSE(AlreadyComplete(dir / "empty"));
  writeFile(dir / "full", "x");
  EXPECT_TRUE(AlreadyComplete(dir / "full"));
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(AlreadyComplete(dir / "folder"));
}

TEST(FinalizeTest, ReplacesPlainFileWithMode0644) {
  TempDir dir;
  writeFile(dir / "t.tmp1", "new");
  // Starts from a mode that only the owner can read, so that the 0644 checked below must come from
  // Finalize.
  chmod((dir / "t.tmp1").c_str(), 0600);
  writeFile(dir / "t", "old");
  ASSERT_TRUE(Finalize(dir / "t.tmp1", dir / "t"));
  EXPECT_EQ(readFile(dir / "t"), "new");
  struct stat st {};
  ASSERT_EQ(stat((dir / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A rename moves the file, so the temporary name must be gone and the target must be the only
  // entry.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"t"});
}

TEST(FinalizeTest, FolderTargetRetriesSixTimesThenFails) {
  TempDir dir;
  writeFile(dir / "m.tmp1", "data");
  fs::create_directory(dir / "m.gguf");
  // The sleep parameter collects the waits instead of sleeping. Six attempts have five waits
  // between them, 200 + 400 + 600 + 800 + 1000 = 3000 ms, which the test does not have to sit
  // through.
  std::vector<std::chrono::milliseconds> waits;
  auto st = Finalize(dir / "m.tmp1", dir / "m.gguf", [&](auto d) { waits.push_back(d); });
  ASSERT_FALSE(st);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 600ms, 800ms, 1000ms}));
  // Compared as a whole: the target's bare name, the failed rename with both full paths, and after
  // a blank line the advice to the user.
  EXPECT_EQ(st.error().message(),
            "m.gguf laesst sich nicht an seinen Platz legen: rename " + (dir / "m.tmp1") + " " + (dir / "m.gguf") +
                ": file exists\n\nDie Datei ist noch von einem anderen Programm geoeffnet. Meist ist es der "
                "laufende Bildserver, der dieses Modell gerade benutzt: im Server-Reiter stoppen und den Download "
                "erneut starten.");
  EXPECT_TRUE(fs::is_directory(dir / "m.gguf"));
}

TEST(FinalizeTest, SucceedsOnceTheFolderIsGone) {
  TempDir dir;
  writeFile(dir / "m.tmp1", "data");
  fs::create_directory(dir / "m.gguf");
  int waits = 0;
  auto st = Finalize(dir / "m.tmp1", dir / "m.gguf", [&](auto) {
    // The folder goes during the third wait, so attempts one to three fail and the fourth
    // succeeds. That leaves waits at exactly 3.
    if (++waits == 3) fs::remove(dir / "m.gguf");
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(readFile(dir / "m.gguf"), "data");
}

TEST(FinalizeTest, OtherFailuresEndAtOnce) {
  TempDir dir;
  int waits = 0;
  // The source is missing, which no waiting can cure, so the sleep function must not be called
  // once.
  auto st = Finalize(dir / "missing.tmp", dir / "m.gguf", [&](auto) { ++waits; });
  ASSERT_FALSE(st);
  EXPECT_EQ(waits, 0);
  EXPECT_THAT(st.error().message(), HasSubstr("no such file or directory"));

  // Also with a folder in the way: the missing source is the failure, not the folder.
  fs::create_directory(dir / "m.gguf");
  st = Finalize(dir / "missing.tmp", dir / "m.gguf", [&](auto) { ++waits; });
  ASSERT_FALSE(st);
  EXPECT_EQ(waits, 0);
  EXPECT_THAT(st.error().message(), HasSubstr(": no such file or directory\n\n"));
}

TEST(FreeBytesTest, MissingFolderReportsNearestExistingAncestor) {
  TempDir dir;
  auto have = FreeBytes(dir.path());
  // None of the three levels exists, so the query has to climb to the test's folder and should
  // report about the same space as the direct call.
  auto deep = FreeBytes(dir / "a/b/c");
  ASSERT_TRUE(have.has_value());
  ASSERT_TRUE(deep.has_value());
  EXPECT_GT(*have, 0u);
  // Same file system; allow for other writers on the machine.
  EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(*have), 64.0 * 1024 * 1024);
  // Asking for free space must not create the folders it was asked about.
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// ---- Downloads against the stand-in host ----

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy from the environment must not sit between these tests and loopback.
    setenv("no_proxy", "*", 1);
    // Both spellings are set, because programs differ in whether they read the lower-case or the
    // upper-case variable.
    setenv("NO_PROXY", "*", 1);
    auto st = hub.Start();
    ASSERT_TRUE(st.has_value()) << st.error();
    // An unnamed file that the system deletes when it is closed, so captured log text never shows
    // up in the folder listings.
    logFile = std::tmpfile();
    platform::SetLogOutput(logFile);
  }
  void TearDown() override {
    // The log output is taken off the file before the file is closed; the other way round, a later
    // log line would be written to a closed stream.
    platform::SetLogOutput(nullptr);
    std::fclose(logFile);
  }

  // Hosts a generated file under org/repo. Its bytes follow from the seed, 7 here, and the size,
  // so a test can rebuild any stretch of it with Generated(7, from, n). The returned record
  // carries the size and the SHA-256 to compare with.
  fakehub::AddedFile Add(const std::string& file, fakehub::Fault fault, int64_t size = 100000,
                         std::string requireToken = "") {
    fakehub::FileSpec hosted;
    hosted.repo = "org/repo";
    hosted.file = file;
    hosted.generatedSize = size;
    hosted.seed = 7;
    hosted.fault = fault;
    hosted.requireToken = std::move(requireToken);
    auto added = hub.AddFile(hosted);
    EXPECT_TRUE(added.has_value());
    return *added;
  }
  std::string URL(const std::string& file) { return hub.URLFor("org/repo", file); }
  std::string Log() {
    // C requires a flush or a change of position between writing to a stream and reading from it.
    // The read below runs to the end of the file, after which writing may go on, so Log can be
    // called repeatedly within a test.
    std::fflush(logFile);
    std::rewind(logFile);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, logFile)) > 0) out.append(buf, n);
    // This is everything logged since SetUp, not just what is new since the last call. Tests that
    // run several cases therefore look for the file name as well as the message.
    return out;
  }

  fakehub::FakeHub hub;
  TempDir dir;
  RecordingReporter rep;
  std::FILE* logFile = nullptr;
};

TEST_F(HubTest, DownloadsVerifiesAndKeepsTokenOnTheHub) {
  // The extra 17 bytes make the length uneven, so that the last block of the transfer is not a
  // full one.
  auto f = Add("model.gguf", fakehub::Fault::OK, 3 * 1024 * 1024 + 17);
  // Written a moment ago and still expected to go: the age rule that spares a fresh
  // "t.bin.67890.tmp" in a later test does not cover this name, which has nothing between the
  // target and ".tmp".
  writeFile(dir / "model.gguf.tmp", "stale");
  auto st = EnsureModelWithProgress(dir.path(), "model.gguf", URL("model.gguf"), "hf_secret", rep);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "model.gguf")), f.sha256);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.gguf"});  // stale ".tmp" gone, no temp file

  EXPECT_EQ(rep.name, "model.gguf");
  EXPECT_EQ(rep.total, f.size);
  ASSERT_FALSE(rep.updates.empty());  // the first block reports at once
  EXPECT_EQ(rep.done, f.size);

  // One download is two requests, the hub's redirect and the file from the CDN. The token belongs
  // to the first and must be dropped on the way to the second.
  int hubHops = 0, cdnHops = 0;
  for (const auto& r : hub.Requests()) {
    if (r.host == "hub") {
      ++hubHops;
      EXPECT_EQ(r.authorization, "Bearer hf_secret");
    } else {
      ++cdnHops;
      EXPECT_EQ(r.authorization, "") << "token leaked to " << r.path;
    }
  }
  EXPECT_EQ(hubHops, 1);
  EXPECT_EQ(cdnHops, 1);
}

TEST_F(HubTest, TokenStaysOnSameHostHopsOnly) {
  fakehub::FileSpec hosted;
  hosted.repo = "org/repo";
  hosted.file = "hops.bin";
  hosted.content = "hello";
  // Three redirects within the hub come before the one to the CDN, so the hub is asked 1 + 3 = 4
  // times and must see the token each time, or it would refuse the request.
  hosted.extraHops = 3;
  hosted.requireToken = "hf_t";
  ASSERT_TRUE(hub.AddFile(hosted).has_value());
  auto st = EnsureModelWithProgress(dir.path(), "hops.bin", URL("hops.bin"), "hf_t", rep);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(dir / "hops.bin"), "hello");
  int hubHops = 0;
  for (const auto& r : hub.Requests()) {
    if (r.host == "hub") {
      ++hubHops;
      EXPECT_EQ(r.authorization, "Bearer hf_t");
    } else {
      EXPECT_EQ(r.authorization, "");
    }
  }
  EXPECT_EQ(hubHops, 4);
}

TEST_F(HubTest, AcceptedResponseVariants) {
  struct Case {
    const char* file;
    fakehub::Fault fault;
  } cases[] = {
      {"nolength.bin", fakehub::Fault::NoLength},     {"nodigest.bin", fakehub::Fault::NoDigest},
      {"cdnetag.bin", fakehub::Fault::DigestOnCDN},   {"git.bin", fakehub::Fault::Etag40Hex},
      {"noredir.bin", fakehub::Fault::NoRedirect},    {"linked.bin", fakehub::Fault::LinkedDigestOnCDN},
      {"weak.bin", fakehub::Fault::WeakUpperDigest},
  };
  for (const auto& c : cases) {
    auto f = Add(c.file, c.fault);
    RecordingReporter r;
    auto st = EnsureModelWithProgress(dir.path(), c.file, URL(c.file), "", r);
    ASSERT_TRUE(st) << c.file << ": " << st.error().message();
    // The test hashes the file itself, since in some of these variants the host gives the
    // downloader no digest that it could have checked against.
    EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / c.file)), f.sha256) << c.file;
    // Without a declared length the reporter is started with -1. The other variants must still
    // pass on the real size.
    EXPECT_EQ(r.total, c.fault == fakehub::Fault::NoLength ? -1 : f.size) << c.file;
  }
}

TEST_F(HubTest, FailuresLeaveTheTargetAsItWasAndOnlyAResumablePart) {
  auto wrong = Add("wrong.bin", fakehub::Fault::WrongDigest);
  Add("short.bin", fakehub::Fault::ShortBody);
  Add("drop.bin", fakehub::Fault::DropMidway);
  Add("forbidden.bin", fakehub::Fault::Gated403);
  Add("missing.bin", fakehub::Fault::NotFound);
  Add("gated.bin", fakehub::Fault::Gated401);
  Add("needs-token.bin", fakehub::Fault::OK, 1000, "hf_right");
  Add("loop.bin", fakehub::Fault::RedirectLoop);
  Add("hops.bin", fakehub::Fault::TooManyRedirects);
  fakehub::FileSpec headersOnly;  // the final response's headers, then the connection drops
  headersOnly.repo = "org/repo";
  headersOnly.file = "headers.bin";
  headersOnly.generatedSize = 1000;
  headersOnly.fault = fakehub::Fault::DropMidway;
  // The headers arrive and not one byte of the body. The reporter is therefore started with the
  // total of 1000, but there is nothing worth keeping and no part may stay behind.
  headersOnly.cutAfter = 0;
  ASSERT_TRUE(hub.AddFile(headersOnly).has_value());
  // The hub's WrongDigest fault announces the hash of "wrong:" followed by the real digest. It is
  // computed again here because the error message must quote its first 12 digits.
  const std::string wrongLinked = fakehub::SHA256Hex("wrong:" + wrong.sha256);

  struct Case {
    std::string file;
    std::string token;
    std::string want;  // exact message, or a prefix when `prefix`
    bool prefix = false;
    std::optional<int64_t> started{};  // the total the reporter was started with, when checked
    bool keepsPart = false;            // a cut transfer keeps what arrived for the next attempt
  } cases[] = {
      {"wrong.bin", "",
       "wrong.bin: Download beschaedigt: SHA-256 " + wrong.sha256.substr(0, 12) + " statt " +
           wrongLinked.substr(0, 12)},
      {"short.bin", "", "writing download: ", true, {}, true},
      {"drop.bin", "", "writing download: ", true, {}, true},
      {"headers.bin", "", "writing download: ", true, 1000},
      {"forbidden.bin", "", "unerwarteter HTTP-Status 403 für " + URL("forbidden.bin")},
      {"missing.bin", "", "unerwarteter HTTP-Status 404 für " + URL("missing.bin")},
      {"gated.bin", "", kNoTokenMsg},
      {"needs-token.bin", "hf_wrong", kBadTokenMsg},
      {"loop.bin", "", "HTTP GET " + URL("loop.bin") + ": ", true},
      {"hops.bin", "", "HTTP GET " + URL("hops.bin") + ": ", true},
  };
  for (const auto& c : cases) {
    // A 0-byte file counts as missing and is downloaded again; a failure must leave it as it was.
    writeFile(dir / c.file, "");
    // A new reporter for each case, so that done and total cannot carry over from the case before.
    RecordingReporter r;
    auto st = EnsureModelWithProgress(dir.path(), c.file, URL(c.file), c.token, r);
    ASSERT_FALSE(st) << c.file;
    if (c.prefix)
      EXPECT_THAT(st.error().message(), StartsWith(c.want)) << c.file;
    else
      EXPECT_EQ(st.error().message(), c.want) << c.file;
    EXPECT_FALSE(r.done.has_value()) << c.file;
    if (c.started) {
      EXPECT_EQ(r.total, *c.started) << c.file;
    }
    // The empty target must still be there with 0 bytes. It is then removed so that the listing
    // below shows nothing but leftovers of the download.
    EXPECT_EQ(fs::file_size(dir / c.file), 0u) << c.file;
    fs::remove(dir / c.file);
    // Stays empty for refused answers, redirect errors and a failed digest, so not even a sidecar
    // may remain. Only a cut transfer leaves its part and sidecar, in the order in which the
    // listing sorts them.
    std::vector<std::string> left;
    if (c.keepsPart) left = {c.file + ".part", c.file + ".part.json"};
    EXPECT_EQ(dir.entries(), left) << c.file;
    if (c.keepsPart) {
      EXPECT_GT(fs::file_size(dir / (c.file + ".part")), 0u) << c.file;
      EXPECT_LT(fs::file_size(dir / (c.file + ".part")), 100000u) << c.file;
      // Clears the way for the next case, whose listing would otherwise contain these two files.
      ASSERT_TRUE(RemovePart(dir / c.file));
    }
  }
  // Redirect limits are errors after 10 redirects, not hangs.
  EXPECT_LE(hub.CountRequests("loop.bin"), 11);
}

TEST_F(HubTest, EmptyURLFailsWithoutNetwork) {
  // The quotes in the file name show that the message escapes it instead of copying it raw.
  auto st = EnsureModelWithProgress(dir.path(), "a \"b\".gguf", "", "", rep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model file \"a \\\"b\\\".gguf\" not found and no download URL configured");
  EXPECT_TRUE(hub.Requests().empty());
}

TEST_F(HubTest, RequestAndTransportErrors) {
  Add("x.bin", fakehub::Fault::OK, 100);
  // The hub's address without a scheme: refused as a request, never fetched as http.
  const std::string bare = URL("x.bin").substr(std::string("http://").size());
  // There are two stages of refusal. A URL that cannot be parsed fails with "building request",
  // while one that parses but cannot be fetched fails with "HTTP GET" and the URL in front of the
  // reason.
  struct Case {
    std::string url;
    std::string want;  // exact, or a prefix when `prefix`
    bool prefix = false;
  } cases[] = {
      {"http://127.0.0.1:1/x.bin", "HTTP GET http://127.0.0.1:1/x.bin: ", true},
      {"ftp://127.0.0.1/x.bin", "HTTP GET ftp://127.0.0.1/x.bin: unsupported protocol scheme \"ftp\""},
      {bare, "HTTP GET " + bare + ": unsupported protocol scheme \"\""},
      {":x.bin", "building request: parse \":x.bin\": missing protocol scheme"},
      {"http://127.0.0.1/a\nb", "building request: parse \"http://127.0.0.1/a\\nb\": net/url: invalid control character in URL"},
      {"http://[::1/x.bin", "building request: parse \"http://[::1/x.bin\": ", true},
  };
  for (const auto& c : cases) {
    RecordingReporter r;
    auto st = EnsureModelWithProgress(dir.path(), "x.bin", c.url, "", r);
    ASSERT_FALSE(st) << c.url;
    if (c.prefix)
      EXPECT_THAT(st.error().message(), StartsWith(c.want)) << c.url;
    else
      EXPECT_EQ(st.error().message(), c.want) << c.url;
    EXPECT_EQ(r.total, -2) << c.url;  // never started
  }
  EXPECT_TRUE(hub.Requests().empty());
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(HubTest, CompleteFileIsNotFetchedAgain) {
  // The file was never registered at the hub, and its single byte is enough to count as complete.
  // Any request would show up in the log and fail the test.
  writeFile(dir / "have.bin", "x");
  auto st = EnsureModelWithProgress(dir.path(), "have.bin", URL("have.bin"), "", rep);
  ASSERT_TRUE(st);
  EXPECT_TRUE(hub.Requests().empty());
  EXPECT_THAT(Log(), HasSubstr(" already present: " + (dir / "have.bin") + "\n"));
}

TEST_F(HubTest, TwoTasksSameTargetMakeOneRequest) {
  fakehub::FileSpec hosted;
  hosted.repo = "org/repo";
  hosted.file = "same.bin";
  hosted.generatedSize = 512 * 1024;
  hosted.fault = fakehub::Fault::Slow;
  hosted.bytesPerSecond = 2 * 1024 * 1024;  // about a quarter second
  ASSERT_TRUE(hub.AddFile(hosted).has_value());

  // Each thread writes its own element, and both are read only after the joins.
  Status results[2];
  std::jthread a([&] {
    RecordingReporter r;
    results[0] = EnsureModelWithProgress(dir.path(), "same.bin", URL("same.bin"), "", r);
  });
  // The second spells the folder differently; the registry still sees one target.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!Busy(dir / "same.bin") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Started once Busy shows that the first download holds the target, so this one really has to
  // wait for it.
  std::jthread b([&] {
    RecordingReporter r;
    results[1] = EnsureModelWithProgress(dir.path() + "/.", "same.bin", URL("same.bin"), "", r);
  });
  a.join();
  b.join();
  EXPECT_TRUE(results[0]) << results[0].error().message();
  EXPECT_TRUE(results[1]) << results[1].error().message();
  // Two is the cost of a single download. The second call, once let in, must look at the target
  // again and find it complete rather than fetch it.
  EXPECT_EQ(hub.CountRequests("same.bin"), 2);  // one hub hop + one CDN hop
  EXPECT_THAT(Log(), HasSubstr("already present: "));
}

TEST_F(HubTest, FullDiskIsAWriteError) {
  Add("big.bin", fakehub::Fault::OK, 4 * 1024 * 1024);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, the
  // write fails with EFBIG instead, and the downloader sees it as an ordinary write error.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The limit of 256 KiB plays the full disk for a file of 4 MiB. Only the soft limit is lowered,
  // since an unprivileged process could not raise a lowered hard limit again.
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = EnsureModelWithProgress(dir.path(), "big.bin", URL("big.bin"), "", rep);
  // Limit and handler are put back before the first assertion, because a failing ASSERT leaves the
  // function and the later tests would inherit them.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("writing download: write " + (dir / "big.bin.")));
  EXPECT_THAT(st.error().message(), HasSubstr(": file too large"));
  // What was written before the disk filled up stays for the next attempt.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.bin.part", "big.bin.part.json"}));
}

TEST_F(HubTest, FolderTargetCannotBeReplaced) {
  Add("dir.bin", fakehub::Fault::OK, 1000);
  // A folder does not count as a complete file, so the download runs to its end and fails only at
  // the rename.
  fs::create_directory(dir / "dir.bin");
  auto st = EnsureModelWithProgress(dir.path(), "dir.bin", URL("dir.bin"), "", rep);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("dir.bin laesst sich nicht an seinen Platz legen: rename "));
  // The verified part stays; once the folder is gone the next attempt only renames it.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dir.bin", "dir.bin.part", "dir.bin.part.json"}));
  EXPECT_TRUE(fs::is_directory(dir / "dir.bin"));
}

TEST_F(HubTest, StopEndsARunningDownload) {
  fakehub::FileSpec hosted;
  hosted.repo = "org/repo";
  hosted.file = "slow.bin";
  hosted.generatedSize = 4 * 1024 * 1024;
  hosted.fault = fakehub::Fault::Slow;
  // At 256 KiB per second the 4 MiB would take 16 seconds. The stop comes after 300 ms, so an end
  // within 5 seconds can only be the stop's doing.
  hosted.bytesPerSecond = 256 * 1024;
  ASSERT_TRUE(hub.AddFile(hosted).has_value());
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = EnsureModelWithProgress(dir.path(), "slow.bin", URL("slow.bin"), "", rep, src.get_token());
  ASSERT_FALSE(st);
  // The cancellation is wrapped in the context of the write, yet cancelled() must still recognise
  // it.
  EXPECT_EQ(st.error().message(), "writing download: context canceled");
  EXPECT_TRUE(st.error().cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A cancel keeps what arrived, for the next attempt.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"slow.bin.part", "slow.bin.part.json"}));
  EXPECT_FALSE(Busy(dir / "slow.bin"));
}

// ---- Resume ----

std::string Generated(uint64_t seed, int64_t from, int64_t n) {
  // Produces the bytes the hub serves for this seed, beginning at any offset, so parts can be
  // built and checked without a transfer.
  std::string out(static_cast<size_t>(n), '\0');
  fakehub::GeneratedBytes(seed, static_cast<uint64_t>(from), out.data(), out.size());
  return out;
}

TEST_F(HubTest, CutDownloadResumesWithOnlyTheMissingBytes) {
  const int64_t size = 1000000, cut = 600000;
  fakehub::FileSpec hosted;
  hosted.repo = "org/repo";
  hosted.file = "cut.bin";
  hosted.generatedSize = size;
  hosted.seed = 7;
  hosted.fault = fakehub::Fault::DropMidway;
  hosted.cutAfter = cut;
  auto added = hub.AddFile(hosted);
  ASSERT_TRUE(added.has_value());
  ASSERT_FALSE(EnsureModelWithProgress(dir.path(), "cut.bin", URL("cut.bin"), "", rep));
  ASSERT_EQ(fs::file_size(dir / "cut.bin.part"), static_cast<uintmax_t>(cut));
  auto side = ReadSidecar(dir / "cut.bin");
  ASSERT_TRUE(side.has_value());
  EXPECT_EQ(side->url, URL("cut.bin"));
  EXPECT_EQ(side->total, size);
  EXPECT_EQ(side->sha256, added->sha256);
  // A strong ETag begins with the quote itself, a weak one with W/. HTTP allows only a strong one
  // in If-Range.
  EXPECT_THAT(side->etag, StartsWith("\""));
  EXPECT_EQ(ResumableBytes(dir / "cut.bin", URL("cut.bin")), cut);
  // The part belongs to the URL its sidecar names. For another URL it is worth nothing, though the
  // file is the same.
  EXPECT_EQ(ResumableBytes(dir / "cut.bin", URL("other.bin")), 0);

  // The name is registered again without the fault. Seed and size are unchanged, so the host still
  // serves the same file and the part can be continued.
  hosted.fault = fakehub::Fault::OK;
  ASSERT_TRUE(hub.AddFile(hosted).has_value());
  hub.ClearRequests();
  RecordingReporter r;
  auto st = EnsureModelWithProgress(dir.path(), "cut.bin", URL("cut.bin"), "", r);
  ASSERT_TRUE(st) << st.error().message();
  // Exactly the missing 1000000 - 600000 = 400000 bytes may be sent. More would mean that kept
  // bytes were fetched twice.
  EXPECT_EQ(hub.BytesSent(), size - cut);
  EXPECT_EQ(r.checked, cut);
  EXPECT_EQ(r.resumeAt, cut);
  EXPECT_EQ(r.total, size);
  EXPECT_EQ(r.done, size);
  // The range goes along the redirect to the CDN.
  for (const auto& req : hub.Requests()) {
    EXPECT_EQ(req.range, "bytes=600000-") << req.host;
  }
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "cut.bin")), added->sha256);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"cut.bin"});
}

// A power cut must never leave a short file under the model's name: every byte of the part is
// on disk before the rename, and the folder entry of the rename is synced after it.
TEST_F(HubTest, FinishedDownloadIsSyncedBeforeItTakesItsName) {
  // The notes hold paths as /proc reports them, with symbolic links resolved. The target is made
  // canonical so that the text comparisons below still match when the temporary folder lies behind
  // a link.
  const std::string target = fs::canonical(dir.path()) / "synced.bin";
  auto f = Add("synced.bin", fakehub::Fault::OK, 5 * 1024 * 1024 + 3);
  // Emptied before watching is switched on, so that the positions below are those of this download
  // alone.
  syncwatch::calls.clear();
  syncwatch::on = true;
  auto st = DownloadFile(target, URL("synced.bin"), "", rep);
  syncwatch::on = false;
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> calls;
  {
    std::lock_guard lock(syncwatch::mu);
    calls = syncwatch::calls;
  }
  // The full size is part of the expected line, so syncs made while the part was still growing do
  // not count.
  const std::string partSynced = "fsync " + target + ".part " + std::to_string(f.size);
  const std::string renamed = "rename " + target + ".part " + target;
  const std::string folderSynced = "fsync " + fs::path(target).parent_path().string();
  // Gives the position of a line, or calls.size() when it is not there. This is why the checks
  // below first ask for a value less than n.
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  const auto n = static_cast<long>(calls.size());
  ASSERT_LT(at(partSynced), n) << ::testing::PrintToString(calls);
  ASSERT_LT(at(renamed), n) << ::testing::PrintToString(calls);
  // The search begins at the rename, as an earlier sync of the folder would not cover the new
  // entry. The space after the folder's path keeps the prefix from matching files inside that
  // folder.
  ASSERT_NE(std::find_if(calls.begin() + at(renamed), calls.end(),
                         [&](const std::string& c) { return c.starts_with(folderSynced + " "); }),
            calls.end())
      << ::testing::PrintToString(calls);
  EXPECT_LT(at(partSynced), at(renamed)) << ::testing::PrintToString(calls);
  EXPECT_EQ(fakehub::SHA256Hex(readFile(target)), f.sha256);
}

// A part that may not be continued is fetched again from byte 0, and the result is right.
TEST_F(HubTest, PartsThatCannotContinueStartAgainAtZero) {
  const int64_t size = 100000, have = 60000;
  struct Case {
    std::string name;
    // Receives the hosted file, the sidecar and the part's bytes while they still describe a good
    // resume, and spoils one of them. The first case changes nothing and shows that this starting
    // point is sound: only 100000 - 60000 = 40000 bytes are sent.
    std::function<void(fakehub::FileSpec&, PartInfo&, std::string& part)> setUp;
    int64_t sent;         // body bytes the host sends; -1: the whole file plus what the refused range sent
    std::string logPart;  // in the log, "" for none
  } cases[] = {
      {"good part", [](auto&, auto&, auto&) {}, size - have, ""},
      {"file changed on the host", [](auto& f, auto&, auto&) { f.seed = 8; }, size, "sent the whole file again"},
      {"host ignores ranges", [](auto& f, auto&, auto&) { f.ignoreRanges = true; }, size,
       "sent the whole file again"},
      {"sidecar names another URL", [](auto&, auto& i, auto&) { i.url += "?old"; }, size, "names another URL"},
      {"part longer than the total", [](auto&, auto&, auto& p) { p = Generated(7, 0, size) + "x"; }, size,
       "longer than the announced total"},
      {"wrong Content-Range", [](auto&, auto& i, auto&) { i.total = size + 5; }, -1, "Content-Range"},
      {"the whole file is there", [](auto&, auto&, auto& p) { p = Generated(7, 0, size); }, 0, ""},
  };
  for (const auto& c : cases) {
    fakehub::FileSpec hosted;
    hosted.repo = "org/repo";
    hosted.file = "r.bin";
    hosted.generatedSize = size;
    hosted.seed = 7;
    // Rebuilds the ETag that the hub's CDN gives for seed 7: the first 32 hex digits of the hash
    // of "cdn:" and the file's digest, in quotes. When a case changes the hosted seed, the sidecar
    // keeps this old value, so If-Range fails and the host sends the whole file.
    const std::string etag = "\"" + fakehub::SHA256Hex("cdn:" + fakehub::GeneratedSHA256(7, size)).substr(0, 32) + "\"";
    // The last field is the list of verified stretches. With none given, the part is vouched for
    // by the announced digest of the whole file alone.
    PartInfo info{URL("r.bin"), etag, "", size, fakehub::GeneratedSHA256(7, size), std::nullopt};
    std::string part = Generated(7, 0, have);
    // Must run before the file is hosted and the part and sidecar are written, since it changes
    // the values those steps use.
    c.setUp(hosted, info, part);
    auto added = hub.AddFile(hosted);
    ASSERT_TRUE(added.has_value());
    writeFile(dir / "r.bin.part", part);
    ASSERT_TRUE(WriteSidecar(dir / "r.bin", info));
    hub.ClearRequests();
    RecordingReporter r;
    auto st = EnsureModelWithProgress(dir.path(), "r.bin", URL("r.bin"), "", r);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    if (c.sent >= 0) {
      EXPECT_EQ(hub.BytesSent(), c.sent) << c.name;
    } else {
      EXPECT_GE(hub.BytesSent(), size) << c.name;
      // The refused range may already have sent up to 100000 - 60000 = 40000 bytes before it was
      // dropped, so the sum lies between 100000 and 140000.
      EXPECT_LE(hub.BytesSent(), size + size - have) << c.name;
    }
    EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "r.bin")), added->sha256) << c.name;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"r.bin"}) << c.name;
    if (!c.logPart.empty()) {
      EXPECT_THAT(Log(), HasSubstr(c.logPart)) << c.name;
    }
    // The next case uses the same name and would otherwise find a complete file and fetch nothing.
    fs::remove(dir / "r.bin");
  }
}

TEST_F(HubTest, UnreadableSidecarOrCorruptFullPart) {
  const int64_t size = 50000;
  auto added = Add("s.bin", fakehub::Fault::OK, size);
  writeFile(dir / "s.bin.part", Generated(7, 0, 20000));
  writeFile(dir / "s.bin.part.json", "{not json");
  auto st = EnsureModelWithProgress(dir.path(), "s.bin", URL("s.bin"), "", rep);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(Log(), HasSubstr("sidecar is unreadable"));
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "s.bin")), added.sha256);

  // A part as long as the file but with a wrong byte: the 416 leads to the check, which fails,
  // and the part goes so the next attempt starts clean. Nothing reaches the target's name.
  fs::remove(dir / "s.bin");
  std::string bad = Generated(7, 0, size);
  // One flipped bit leaves the length as it was, and the sidecar lists no stretches, so only the
  // digest over the whole file can tell.
  bad[100] ^= 1;
  writeFile(dir / "s.bin.part", bad);
  const std::string etag = "\"" + fakehub::SHA256Hex("cdn:" + added.sha256).substr(0, 32) + "\"";
  ASSERT_TRUE(WriteSidecar(dir / "s.bin", PartInfo{URL("s.bin"), etag, "", size, added.sha256, std::nullopt}));
  st = EnsureModelWithProgress(dir.path(), "s.bin", URL("s.bin"), "", rep);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("s.bin: Download beschaedigt: SHA-256 "));
  // Neither target nor part nor sidecar may remain. A part kept here would fail the same check on
  // each later attempt.
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(HubTest, WaitsForAnotherProgramHoldingThePart) {
  const int64_t size = 30000;
  auto added = Add("held.bin", fakehub::Fault::OK, size);
  // Another program: holds the lock on the part, then finishes the file and lets go.
  const std::string part = dir / "held.bin.part";
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // flock locks belong to the opened file and not to the process, so the download, which opens the
  // part itself, is kept out just as it would be by another program.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> waited{false};
  Hooks hooks;
  // Tells the test that the download has found the lock taken. Only then does the pretended other
  // program finish its file, so the waiting path is sure to be taken.
  hooks.waiting = [&] { waited = true; };
  Status result;
  std::jthread other([&] {
    RecordingReporter r;
    result = DownloadFile(dir / "held.bin", URL("held.bin"), "", r, {}, hooks);
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!waited && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waited);
  std::string body = Generated(7, 0, size);
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  // Renamed while the lock is still held and released by the close after it. When the waiting
  // download gets its turn, the target is already complete.
  ASSERT_EQ(::rename(part.c_str(), (dir / "held.bin").c_str()), 0);
  ::close(fd);
  other.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(hub.Requests().empty());
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "held.bin")), added.sha256);
  // The waiter must not leave behind a new, empty part or a sidecar under the old name.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"held.bin"});
}

TEST_F(HubTest, StaleTemporaryFilesOfTheTargetGo) {
  Add("t.bin", fakehub::Fault::OK, 1000);
  auto old = dir.write("t.bin.12345.tmp", "old");
  dir.write("t.bin.67890.tmp", "being written");
  dir.write("other.bin.111.tmp", "not ours");
  // Access and modification time are both set far into the past, well beyond the quiet period of 5
  // minutes.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(old.c_str(), times), 0);
  ASSERT_TRUE(EnsureModelWithProgress(dir.path(), "t.bin", URL("t.bin"), "", rep));
  // Only the old file goes. The one written just now could belong to a running download, and the
  // third belongs to another target.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"other.bin.111.tmp", "t.bin", "t.bin.67890.tmp"}));
}

TEST_F(HubTest, RemovePartRefusesWhileHeld) {
  writeFile(dir / "p.bin.part", "abc");
  writeFile(dir / "p.bin.part.json", "{}");
  int fd = ::open((dir / "p.bin.part").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Stands for a running download. The lock ends when this descriptor is closed, which is what
  // lets the second RemovePart succeed.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto st = RemovePart(dir / "p.bin");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("another download is writing it"));
  ::close(fd);
  EXPECT_TRUE(RemovePart(dir / "p.bin"));
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_TRUE(RemovePart(dir / "p.bin")) << "nothing to remove is no error";
}

TEST_F(HubTest, HeadShowsEveryHop) {
  auto f = Add("head.bin", fakehub::Fault::OK, 4321);
  Request req;
  req.method = "HEAD";
  req.url = URL("head.bin");
  auto resp = Fetch(req, nullptr);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // Hop 0 is the hub's redirect and hop 1 the CDN's answer. Both stay in the response, because the
  // digest may stand on either of them.
  ASSERT_EQ(resp->hops.size(), 2u);
  EXPECT_EQ(resp->hops[0].status, 302);
  EXPECT_EQ(resp->hops[0].Get("x-linked-size"), "4321");
  EXPECT_EQ(resp->Status(), 200);
  EXPECT_EQ(resp->ContentLength(), 4321);
  EXPECT_EQ(ExpectedSHA256(*resp), f.sha256);
  EXPECT_THAT(resp->effectiveURL, StartsWith(hub.CDNURL()));
}

// ---- Several ranges at once ----

constexpr int64_t kBig = kRangedMin + (8 << 20) + 12345;  // just large enough for ranges

// Hosts files of kBig = 67108864 + 8388608 + 12345 = 75509817 bytes. That is above kRangedMin, so
// they may be split, and the odd tail keeps the length from being a round multiple of a range.
class RangedTest : public HubTest {
 protected:
  fakehub::AddedFile AddBig(const std::string& file, const std::function<void(fakehub::FileSpec&)>& change = {}) {
    fakehub::FileSpec hosted;
    hosted.repo = "org/repo";
    hosted.file = file;
    hosted.generatedSize = kBig;
    hosted.seed = 11;
    // Runs after the defaults are set, so a test can override any of them, as well as add a fault.
    if (change) change(hosted);
    auto added = hub.AddFile(hosted);
    EXPECT_TRUE(added.has_value());
    return *added;
  }
  // The bounded ranges the CDN was asked for, as [start, end).
  std::vector<std::pair<int64_t, int64_t>> CDNRanges() {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& r : hub.Requests()) {
      long long a = 0, b = 0;
      // The end in a Range header is inclusive, hence b + 1: "bytes=0-99" becomes [0, 100). An
      // open range such as "bytes=600000-" yields only one number and is left out, as is a request
      // with no range at all.
      if (r.host == "cdn" && std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &a, &b) == 2) out.emplace_back(a, b + 1);
    }
    // Ranges are requested by several connections in no fixed order, so they are sorted by start
    // before anyone compares neighbours.
    std::sort(out.begin(), out.end());
    return out;
  }
  Hooks hooks;
};

TEST_F(RangedTest, LargeFileComesInSeveralRangesAtOnceAndIsVerified) {
  // A per-connection limit keeps every range on the wire long enough to overlap with the others.
  auto added = AddBig("big.bin", [](auto& f) { f.connectionBytesPerSecond = 40 << 20; });
  hooks.connections = 4;
  auto st = DownloadFile(dir / "big.bin", URL("big.bin"), "tok", rep, {}, hooks);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "big.bin")), added.sha256);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(rep.total, kBig);
  EXPECT_EQ(rep.done, kBig);
  EXPECT_GE(hub.MaxParallelBodies(), 2);
  EXPECT_LE(hub.MaxParallelBodies(), 5);  // four ranges, and the first answer while it is ended
  // The ranges cover the file exactly once, each asked of the hub first and carried along the
  // redirect; the token stays on the hub.
  auto ranges = CDNRanges();
  ASSERT_GE(ranges.size(), 4u);
  // Walks along the sorted ranges and expects each to start where the one before ended. A gap and
  // a doubled stretch both show up as an unequal start.
  int64_t at = 0;
  for (auto [a, b] : ranges) {
    EXPECT_EQ(a, at);
    at = b;
  }
  EXPECT_EQ(at, kBig);
  for (const auto& r : hub.Requests()) {
    EXPECT_EQ(r.authorization, r.host == "hub" ? "Bearer tok" : "") << r.host << " " << r.range;
  }
  const auto reqs = hub.Requests();
  // Each range asked of the CDN must have its own request at the hub, so the two counts have to
  // agree.
  EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.host == "hub" && !r.range.empty(); }),
            static_cast<long>(ranges.size()));
}

TEST_F(RangedTest, TheTokenGoesToTheModelHostAndNotToAnotherHostOfTheCatalogue) {
  // The hub (127.0.0.1) stands for the model host; the CDN, addressed directly, for a catalogue
  // file on another host, such as an upscaler on a code host. A large file, so that its ranges
  // are asked for too.
  hooks.tokenHosts = TokenHosts{{"http://127.0.0.1"}, false};
  hooks.connections = 4;
  auto other = AddBig("other.bin");
  // Goes straight to the CDN without the hub's redirect. The token is passed in as usual, so
  // keeping it back is up to the host rule and not to the loss of a header on a redirect.
  auto st = DownloadFile(dir / "other.bin", hub.CDNURL() + other.cdnPath, "tok", rep, {}, hooks);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "other.bin")), other.sha256);
  EXPECT_GE(CDNRanges().size(), 2u) << "fetched in ranges";
  auto reqs = hub.Requests();
  ASSERT_FALSE(reqs.empty());
  // Joining host and authorization checks both at once: "cdn " with nothing after the space is a
  // CDN request without a token.
  for (const auto& r : reqs) EXPECT_EQ(r.host + " " + r.authorization, "cdn ") << r.range;

  hub.ClearRequests();
  Add("model.bin", fakehub::Fault::OK);
  RecordingReporter second;
  st = DownloadFile(dir / "model.bin", URL("model.bin"), "tok", second, {}, hooks);
  ASSERT_TRUE(st) << st.error().message();
  reqs = hub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].host + " " + reqs[0].authorization, "hub Bearer tok");
  EXPECT_EQ(reqs[1].host + " " + reqs[1].authorization, "cdn ") << "not along the redirect either";
}

TEST_F(RangedTest, OneConnectionOrAHostWithoutRangesMeansOneStream) {
  auto added = AddBig("one.bin");
  hooks.connections = 1;
  ASSERT_TRUE(DownloadFile(dir / "one.bin", URL("one.bin"), "", rep, {}, hooks));
  // The file is large enough for ranges and the host offers them, so the single connection is the
  // only reason for one stream.
  EXPECT_TRUE(CDNRanges().empty());
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "one.bin")), added.sha256);

  AddBig("plain.bin", [](auto& f) { f.ignoreRanges = true; });
  hub.ClearRequests();
  hooks.connections = 8;
  ASSERT_TRUE(DownloadFile(dir / "plain.bin", URL("plain.bin"), "", rep, {}, hooks));
  EXPECT_TRUE(CDNRanges().empty());
  // The whole file exactly once: finding out that the host takes no ranges must not cost a second
  // transfer.
  EXPECT_EQ(hub.BytesSent(), kBig);
  EXPECT_THAT(Log(), HasSubstr("plain.bin: the host takes no ranges, one stream"));
}

// Whatever a host does wrong with its ranges, the download ends in one stream from byte 0 with
// the right bytes, and nothing unverified ever has the target's name.
TEST_F(RangedTest, BadRangesFallBackToOneStreamFromZero) {
  using RF = fakehub::RangeFault;
  struct Case {
    std::string name;
    std::function<void(fakehub::FileSpec&)> fault;
    std::string log;
    // Only the last case needs another value. There the hub switches to a changed file after some
    // requests, and the target must hold that file's bytes throughout, not a mixture of both.
    uint64_t seed = 11;  // of the file that arrives in the end
  } cases[] = {
      {"overlap", [](auto& f) { f.rangeFault = RF::Overlap; }, "with Content-Range \"bytes "},
      {"gap", [](auto& f) { f.rangeFault = RF::Gap; }, "with Content-Range \"bytes "},
      {"too long", [](auto& f) { f.rangeFault = RF::TooLong; }, "with Content-Range \"bytes "},
      {"total changed", [](auto& f) { f.rangeFault = RF::TotalChanged; }, "length changed between ranges"},
      {"whole file for a range", [](auto& f) { f.rangeFault = RF::Whole; }, "answered a range request with the whole file"},
      {"file changed between ranges", [](auto& f) { f.changeAfterGets = 3; }, "changed between ranges", 12},
  };
  for (const auto& c : cases) {
    // The distance of c from the start of the array is its index, giving f0.bin, f1.bin and so on.
    // Separate names keep the cases apart in a log that grows over the whole test.
    const std::string file = "f" + std::to_string(&c - cases) + ".bin";
    // Every range from the second on: one of them is sure to be one the fault can show in.
    AddBig(file, [&](fakehub::FileSpec& f) {
      c.fault(f);
      // With -1 the fault does not wear off, so asking again for the same range cannot cure it.
      f.rangeFaultTimes = -1;
    });
    hub.ClearRequests();
    hooks.connections = 3;
    RecordingReporter r;
    auto st = DownloadFile(dir / file, URL(file), "", r, {}, hooks);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / file)), fakehub::GeneratedSHA256(c.seed, kBig)) << c.name;
    EXPECT_THAT(Log(), HasSubstr(file + ": ")) << c.name;
    EXPECT_THAT(Log(), HasSubstr(c.log)) << c.name;
    EXPECT_THAT(Log(), HasSubstr("; one stream from byte 0")) << c.name;
    // The last request is the plain one of the single stream.
    EXPECT_EQ(hub.Requests().back().range, "") << c.name;
    EXPECT_FALSE(fs::exists(dir / (file + ".part"))) << c.name;
    EXPECT_FALSE(fs::exists(dir / (file + ".part.json"))) << c.name;
  }
}

TEST_F(RangedTest, AFailingRangeIsTriedAgainThreeTimesThenTheDownloadFails) {
  using RF = fakehub::RangeFault;
  // Cut once: tried again, only its missing rest, and the download stays in ranges.
  auto added = AddBig("drop.bin", [](auto& f) { f.rangeFault = RF::Drop; });
  hooks.connections = 2;
  auto st = DownloadFile(dir / "drop.bin", URL("drop.bin"), "", rep, {}, hooks);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "drop.bin")), added.sha256);
  EXPECT_THAT(Log(), HasSubstr("trying again"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("one stream from byte 0")));
  // The range cut at its half: only its rest is asked for again.
  auto ranges = CDNRanges();
  int again = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      // Two requests with the same end are the first try of a range and the request for its rest;
      // other ranges end elsewhere.
      if (ranges[i].second != ranges[j].second) continue;
      ++again;
      // The hub cuts the range at its half, so a range [0, 100) is asked for again as [50, 100).
      // Any other start would fetch bytes twice or leave a hole.
      EXPECT_EQ(ranges[j].first, ranges[i].first + (ranges[i].second - ranges[i].first) / 2);
    }
  }
  EXPECT_EQ(again, 1);

  // Failing for good: the host's error after the first try and three more; the finished
  // ranges stay in the part for the next attempt.
  AddBig("bad.bin", [](auto& f) {
    f.rangeFault = RF::Error500;
    // The third range fails and the others are served, so there are finished ranges to keep when
    // the download gives up.
    f.rangeFaultAt = 3;
    f.rangeFaultTimes = -1;
  });
  hub.ClearRequests();
  st = DownloadFile(dir / "bad.bin", URL("bad.bin"), "", rep, {}, hooks);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("unerwarteter HTTP-Status 500"));
  EXPECT_FALSE(fs::exists(dir / "bad.bin"));
  int64_t answered = 0;  // bytes of the ranges the host answered
  for (const auto& r : hub.Requests()) {
    long long a = 0, b = 0;
    // Counts only ranges answered with 206. The 500 answers also carry a range in the log but
    // delivered nothing.
    if (r.host == "cdn" && r.status == 206 && std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &a, &b) == 2)
      answered += b + 1 - a;
  }
  EXPECT_GT(answered, 0);
  // Everything the host delivered must be resumable, including ranges that lie after the one that
  // failed.
  EXPECT_EQ(ResumableBytes(dir / "bad.bin", URL("bad.bin")), answered);
  // Three tries after the first for the range that failed for good, none more.
  std::map<std::string, int> retries;
  std::string log = Log();
  // Counts retry lines per range. The offset 15 skips "bad.bin: range ", so the next space found
  // is the one after the byte range and the key reads "bad.bin: range bytes=A-B". Raising at by
  // one moves past the current match.
  for (size_t at = 0; (at = log.find("bad.bin: range bytes=", at)) != std::string::npos; ++at)
    ++retries[log.substr(at, log.find(' ', at + 15) - at)];
  int most = 0;
  for (const auto& [range, n] : retries) most = std::max(most, n);
  // The first try is not logged as a retry, so a range that fails four times in all is counted
  // three times.
  EXPECT_EQ(most, 3) << log;
}

TEST_F(RangedTest, CancelledRangedDownloadResumesOnlyItsMissingRanges) {
  auto added = AddBig("res.bin", [](auto& f) { f.connectionBytesPerSecond = 20 << 20; });
  hooks.connections = 4;
  std::stop_source stop;
  struct Stopper : RecordingReporter {
    std::stop_source* s;
    void Update(int64_t b) override {
      RecordingReporter::Update(b);
      // Asks for the stop from inside the report, at a third of the file (25169939 bytes), so it
      // falls into the running transfer however fast the machine is.
      if (b > kBig / 3) s->request_stop();
    }
  } first;
  first.s = &stop;
  auto st = DownloadFile(dir / "res.bin", URL("res.bin"), "", first, stop.get_token(), hooks);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().cancelled()) << st.error().message();
  const int64_t kept = ResumableBytes(dir / "res.bin", URL("res.bin"));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kBig);
  auto side = ReadSidecar(dir / "res.bin");
  ASSERT_TRUE(side.has_value());
  ASSERT_TRUE(side->ranges.has_value());
  // With four connections at work the finished stretches do not form one block, so a single length
  // could not describe the part.
  EXPECT_GE(side->ranges->size(), 2u);

  hub.ClearRequests();
  RecordingReporter second;
  st = DownloadFile(dir / "res.bin", URL("res.bin"), "", second, {}, hooks);
  ASSERT_TRUE(st) << st.error().message();
  // The second attempt fetches the missing bytes and nothing else, although they are spread over
  // several holes.
  EXPECT_EQ(hub.BytesSent(), kBig - kept);
  EXPECT_EQ(second.checked, kept);
  EXPECT_EQ(second.resumeAt, kept);
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "res.bin")), added.sha256);
}

// ---- What a part vouches for ----

// A digest-less file: only the sidecar's own digests can tell a changed part, which then starts
// again at byte 0 instead of being finished as it is.
TEST_F(HubTest, CorruptedPartOfADigestlessFileStartsAgainAtZero) {
  const int64_t size = 1000000;
  fakehub::FileSpec hosted;
  hosted.repo = "org/repo";
  hosted.file = "nd.bin";
  hosted.generatedSize = size;
  hosted.seed = 7;
  hosted.fault = fakehub::Fault::NoDigest;
  // At 1 MiB per second the million bytes take about a second, which leaves room for the stop
  // after 100000 bytes to arrive in time.
  hosted.connectionBytesPerSecond = 1 << 20;
  ASSERT_TRUE(hub.AddFile(hosted).has_value());
  std::stop_source stop;
  struct Stopper : RecordingReporter {
    std::stop_source* s;
    void Update(int64_t b) override {
      if (b > 100000) s->request_stop();
    }
  } first;
  first.s = &stop;
  auto cut = DownloadFile(dir / "nd.bin", URL("nd.bin"), "", first, stop.get_token());
  ASSERT_FALSE(cut);
  const int64_t have = static_cast<int64_t>(fs::file_size(dir / "nd.bin.part"));
  ASSERT_GT(have, 100000);
  auto side = ReadSidecar(dir / "nd.bin");
  ASSERT_TRUE(side.has_value());
  EXPECT_EQ(side->sha256, "");
  ASSERT_TRUE(side->ranges.has_value());
  ASSERT_EQ(side->ranges->size(), 1u);
  // One stream writes from the start without holes, so a single stretch must cover the part to its
  // last byte, with the hash of exactly those bytes.
  EXPECT_EQ((*side->ranges)[0].end, have);
  EXPECT_EQ((*side->ranges)[0].sha256, fakehub::SHA256Hex(Generated(7, 0, have)));

  std::string part = readFile(dir / "nd.bin.part");
  // Changes one bit and keeps the length. Since the host gives no digest, a download that trusted
  // the length would finish with a damaged file.
  part[1234] ^= 0x20;
  writeFile(dir / "nd.bin.part", part);
  hosted.connectionBytesPerSecond = 0;
  ASSERT_TRUE(hub.AddFile(hosted).has_value());
  hub.ClearRequests();
  auto st = EnsureModelWithProgress(dir.path(), "nd.bin", URL("nd.bin"), "", rep);
  ASSERT_TRUE(st) << st.error().message();
  // All 1000000 bytes come again: the damaged part is dropped whole, because one digest covers it
  // and cannot say which byte is wrong.
  EXPECT_EQ(hub.BytesSent(), size);
  EXPECT_THAT(Log(), HasSubstr("nd.bin: the partial download does not match its sidecar"));
  EXPECT_THAT(Log(), HasSubstr("warning: nd.bin: neither the host nor the catalogue gives a SHA-256, verified by "
                               "its length only"));
  EXPECT_EQ(fakehub::SHA256Hex(readFile(dir / "nd.bin")), fakehub::GeneratedSHA256(7, size));
}

TEST_F(HubTest, ACataloguePinStandsInForTheHostsDigest) {
  auto added = Add("pin.bin", fakehub::Fault::NoDigest);
  Hooks hooks;
  // The host announces no digest here, so a wrong pin is the only thing that can make this intact
  // transfer fail.
  hooks.pinnedSHA256 = fakehub::SHA256Hex("another file");
  auto st = DownloadFile(dir / "pin.bin", URL("pin.bin"), "", rep, {}, hooks);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("pin.bin: Download beschaedigt: SHA-256 "));
  EXPECT_TRUE(dir.entries().empty());
  // A pin that is no digest has to be an error. Treated as no pin at all, it would quietly turn
  // the check into one of length only.
  hooks.pinnedSHA256 = "abc";
  st = DownloadFile(dir / "pin.bin", URL("pin.bin"), "", rep, {}, hooks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pin.bin: the catalogue's SHA-256 \"abc\" is not 64 hexadecimal digits");
  hooks.pinnedSHA256 = added.sha256;
  // The same digest in upper case must be accepted. The cast is needed because toupper is
  // undefined for negative char values.
  for (auto& c : hooks.pinnedSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  st = DownloadFile(dir / "pin.bin", URL("pin.bin"), "", rep, {}, hooks);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("verified by its length only")));
}

TEST(TokenFor, OnlyTheModelHostOverHttpsAndLoopbackGetTheToken) {
  struct Case {
    const char* url;
    bool gets;
  };
  for (auto c : {
           Case{"https://huggingface.co/org/r/resolve/main/m.gguf", true},
           Case{"https://cdn-lfs.huggingface.co/repos/ab/cd", true},
           Case{"https://hf.co/org/r/resolve/main/m.gguf", true},
           Case{"https://HuggingFace.CO/org/r", true},
           Case{"https://evilhuggingface.co/org/r", false},
           Case{"https://huggingface.co.evil.com/org/r", false},
           Case{"https://huggingface.co@evil.com/org/r", false},
           Case{"https://evil.com/huggingface.co", false},
           Case{"http://huggingface.co/org/r", false},
           Case{"https://github.com/o/r/releases/download/v1/x.pth", false},
           Case{"http://127.0.0.1:8080/org/r", true},
           Case{"https://127.5.6.7/org/r", true},
           Case{"http://[::1]:9/org/r", true},
           Case{"http://localhost/org/r", true},
           Case{"http://10.1.2.3/org/r", false},
           Case{"http://128.0.0.1/org/r", false},
           Case{"ftp://127.0.0.1/org/r", false},
           Case{"not a url", false},
           Case{"", false},
       }) {
    EXPECT_EQ(TokenFor(c.url, "hf_tok"), c.gets ? "hf_tok" : "") << c.url;
    // Without a token there is nothing to hand out, even to a host that would be allowed one.
    EXPECT_EQ(TokenFor(c.url, ""), "") << c.url;
  }
  // The hosts are a parameter: one loopback name as the model host, the others as strangers.
  const TokenHosts hub{{"http://127.0.0.1"}, false};
  // The entry names no port and matches port 5, but the scheme must agree. With loopback set to
  // false, the other local names get nothing, and the default model hosts no longer count since
  // the list replaces them.
  for (auto c : {Case{"http://127.0.0.1:5/f", true}, Case{"https://127.0.0.1:5/f", false},
                 Case{"http://127.0.0.2:5/f", false}, Case{"http://localhost:5/f", false},
                 Case{"https://huggingface.co/f", false}}) {
    EXPECT_EQ(TokenFor(c.url, "t", hub), c.gets ? "t" : "") << c.url;
  }
}

TEST(FetchTest, OnlyWebSchemesAreFetched) {
  EXPECT_TRUE(CheckURL("https://huggingface.co/org/repo/resolve/main/x.gguf"));
  // The text "port" is not a number, so this already fails as a URL. The ones below parse and are
  // refused only when they are fetched.
  EXPECT_FALSE(CheckURL("https://host:port/x"));
  for (const char* url : {"file:///etc/passwd", "not a url", "localhost/x"}) {
    EXPECT_TRUE(CheckURL(url)) << url;  // parsable; the exchange refuses it
    Request req;
    req.url = url;
    auto resp = Fetch(req, nullptr);
    ASSERT_FALSE(resp.has_value()) << url;
    EXPECT_THAT(resp.error().message(), StartsWith("unsupported protocol scheme ")) << url;
  }
}

}  // namespace
}  // namespace kelvra::downloader
