/*
 * Checks the request log writer from the text of a single entry up to files written by several
 * threads. The formatting tests compare literal strings, while the file tests write into a
 * temporary folder and read the result back. They build the expected line with formatRequestEntry,
 * so they rely on FormatsColumns to pin down the layout itself.
 */
#include "internal/reqlog/writer.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/files/files.h"
#include "tests/support/testing.h"

namespace kelvra::reqlog {
namespace {

namespace fs = std::filesystem;

// A copy of the writer's text, which is local to its source file; a change to the header has to be
// made in both places.
const std::string kHeader =
    "# Kelvra -- Bildanfragen / image requests\n"
    "# Zeit / time | Client | Groesse / size | Schritte / steps | Seed | Sekunden / seconds | Ergebnis / result | "
    "Prompt\n";

std::string slurp(const std::string& path) {
  auto r = platform::ReadFile(path);
  // A file that can't be read yields a text no log has, so the comparison fails with a readable
  // message.
  return r ? *r : "<missing>";
}

using testsupport::TempDir;

// Takes the date as people write it; tm counts years from 1900 and months from 0. mktime reads it
// as local time and the writer prints local time, so the expected stamps do not depend on the
// machine's time zone.
requestEntry at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  requestEntry e;
  e.At = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  return e;
}

TEST(RequestLog, FormatsColumns) {
  auto e = at(2026, 3, 1, 14, 5, 9);
  e.Remote = "127.0.0.1:51234";
  e.Width = 512;
  e.Height = 768;
  e.Steps = 8;
  e.Seed = -5;
  // 12.345 seconds, printed with one decimal as 12.3.
  e.Duration = std::chrono::milliseconds(12345);
  e.Result = "ok (Modell geladen in 3.2 s)\n";
  // Holds each kind of line break, a trailing blank and the column separator. The separator stays
  // as it is, since the prompt is the last column.
  e.Prompt = "a cat\r\non a | mat\nwith\rlines ";
  EXPECT_EQ(formatRequestEntry(e),
            "2026-03-01 14:05:09 | lokal | 512x768 | 8 | -5 | 12.3 | ok (Modell geladen in 3.2 s) | "
            "a cat on a | mat with lines\n");

  // Fields left at their defaults show as 0x0, "-" for the steps, 0 and 0.0.
  auto r = at(2026, 12, 31, 0, 0, 0);
  r.Remote = "192.168.1.20:50000";
  r.Result = "abgewiesen (401): Zugriffsschluessel fehlt";
  r.Prompt = "POST /v1/images/generations";
  EXPECT_EQ(formatRequestEntry(r),
            "2026-12-31 00:00:00 | 192.168.1.20 | 0x0 | - | 0 | 0.0 | abgewiesen (401): Zugriffsschluessel fehlt | "
            "POST /v1/images/generations\n");
}

TEST(RequestLog, ClientNames) {
  struct Case {
    const char* remote;
    const char* want;
  };
  // Covers the whole 127 range, IPv6 with and without a port, and an IPv4 loopback address mapped
  // into IPv6. The name "localhost" is not an address, so it stays as written.
  for (auto c : {Case{"127.0.0.1:1", "lokal"}, Case{"127.8.9.10:65535", "lokal"}, Case{"[::1]:80", "lokal"},
                 Case{"::1", "lokal"}, Case{"[::ffff:127.0.0.1]:5", "lokal"}, Case{"192.168.1.20:50000", "192.168.1.20"},
                 Case{"[fe80::1]:9", "fe80::1"}, Case{"localhost:80", "localhost"}, Case{"10.0.0.1", "10.0.0.1"},
                 Case{"", ""}}) {
    EXPECT_EQ(clientName(c.remote), c.want) << c.remote;
  }
}

TEST(RequestLog, OneLine) {
  EXPECT_EQ(oneLine("a\r\nb\nc\rd"), "a b c d");
  // Trimming comes before escaping, so the leading tab vanishes and is not written as \x09.
  EXPECT_EQ(oneLine("\n\t trailing\n"), "trailing");
  // Each break gives its own blank; runs are not collapsed.
  EXPECT_EQ(oneLine("a\n\nb"), "a  b");
  // The probe: escape sequences in a prompt reached the file as they were.
  EXPECT_EQ(oneLine("red \x1b[31mX\x1b[0m\tend\x7f\x01"), "red \\x1b[31mX\\x1b[0m\\x09end\\x7f\\x01");
  EXPECT_EQ(oneLine("Grüße ✓"), "Grüße ✓") << "text outside ASCII stays";
}

TEST(RequestLog, FirstEntryCreatesFolderAndHeader) {
  TempDir dir;
  const std::string path = dir.path() + "/logs/requests.log";
  requestLog rl(path);
  auto e = at(2026, 3, 1, 14, 5, 9);
  e.Remote = "127.0.0.1:1";
  e.Result = "ok";
  e.Prompt = "p";
  rl.write(e);
  // The second entry finds a file that is no longer empty, so the header must appear just once.
  rl.write(e);
  const std::string line = formatRequestEntry(e);
  EXPECT_EQ(slurp(path), kHeader + line + line);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600)) << "prompts are the owner's";
  // An older, world-readable log is made owner-only at the next entry.
  fs::permissions(path, fs::perms(0644));
  rl.write(e);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));

  // No log, empty path: nothing happens.
  writeRequestLog(nullptr, e);
  EXPECT_EQ(newRequestLog(""), nullptr);
}

TEST(RequestLog, RotatesPastTenMiB) {
  TempDir dir;
  const std::string path = dir.path() + "/requests.log";
  auto e = at(2026, 3, 1, 14, 5, 9);
  e.Remote = "10.1.2.3:4";
  e.Result = "ok";
  requestLog rl(path);

  // Exactly at the limit: no rotation yet.
  { std::ofstream(path) << std::string(requestLogMaxBytes, 'x'); }
  // The limit is compared strictly, so this entry still goes into the full file and pushes it
  // over.
  rl.write(e);
  EXPECT_FALSE(fs::exists(dir.path() + "/requests.1.log"));

  // One byte beyond: moved aside (replacing an older copy), fresh file with header.
  { std::ofstream(dir.path() + "/requests.1.log") << "old"; }
  rl.write(e);
  // The limit plus the one entry appended above; "old" must be gone, not kept in front.
  EXPECT_EQ(fs::file_size(dir.path() + "/requests.1.log"), static_cast<uintmax_t>(requestLogMaxBytes) +
                                                              formatRequestEntry(e).size());
  EXPECT_EQ(slurp(path), kHeader + formatRequestEntry(e));

  // A path without ".log" gets ".1.log" appended.
  const std::string odd = dir.path() + "/requests.txt";
  { std::ofstream(odd) << std::string(requestLogMaxBytes + 1, 'x'); }
  requestLog(odd).write(e);
  EXPECT_TRUE(fs::exists(odd + ".1.log"));
}

TEST(RequestLog, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  const std::string path = dir.path() + "/requests.log";
  requestLog rl(path);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference, which holds because all threads are joined before the test ends.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        requestEntry e;
        e.At = std::chrono::system_clock::now();
        e.Remote = "10.0.0.1:1";
        e.Result = "ok";
        // One letter per thread, so a mixed prompt gives away two entries that ran into each
        // other.
        e.Prompt = std::string(500, static_cast<char>('a' + t));
        rl.write(e);
      }
    });
  }
  for (auto& t : ts) t.join();
  // 800 entries of 559 bytes come to about 447 KB, far below the rotation limit, so one file holds
  // them all.
  std::istringstream in(slurp(path));
  std::string line;
  int headers = 0, entries = 0;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      ++headers;
      continue;
    }
    ++entries;
    // The last separator is the one before the prompt, as these prompts contain none.
    auto prompt = line.substr(line.rfind(" | ") + 3);
    // ASSERT, because the next check reads prompt[0] and needs a prompt that is not empty.
    ASSERT_EQ(prompt.size(), 500u);
    EXPECT_EQ(prompt.find_first_not_of(prompt[0]), std::string::npos) << line;
  }
  // One header is two lines starting with "#"; a count of 4 would mean that two threads both saw
  // an empty file.
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(entries, 800);
}

}  // namespace
}  // namespace kelvra::reqlog
