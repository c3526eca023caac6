/*
 * Writes a small log with one line per special case and checks which clients come back. Times are
 * made relative to one fixed now that is also passed to the reader, so the age limit does not
 * depend on how long the test runs.
 */
#include "internal/reqlog/reqlog.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/testing.h"

namespace kelvra::reqlog {
namespace {

using namespace std::chrono;

// Must produce the local time format the reader parses, or every entry would be skipped.
std::string stamp(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(RecentRemoteClients, RecentRemoteOnlyEachOnceInFirstOrder) {
  testsupport::TempDir dir;
  auto now = system_clock::now();
  auto ago = [&](int min) { return stamp(now - minutes(min)); };
  std::string log = "# Kelvra request log\n# time | client | ...\n" +
                    ago(40) + " | 192.168.1.30 | POST /v1/images/generations | 200\n" +
                    ago(10) + " | 192.168.1.20 | POST /v1/images/generations | 200 | a | b\n" +
                    ago(9) + " | lokal | POST /v1/images/generations | 200\n" +
                    ago(8) + " | 10.0.0.5 | prompt with | inside | 200\n" +
                    ago(7) + " |  192.168.1.20  | POST | 200\n" +
                    "garbage line without separator\n" +
                    "2025-13-45 99:00:00 | 192.168.1.99 | bad time\n" +
                    ago(5) + " |  | empty client\n" +
                    ago(1) + " | 192.168.1.20\n";
  auto path = dir.write("requests.log", log);
  EXPECT_EQ(RecentRemoteClients(path, minutes(30), now), (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
}

TEST(RecentRemoteClients, MissingFileIsEmpty) {
  EXPECT_TRUE(RecentRemoteClients("/nonexistent/requests.log", minutes(30)).empty());
}

}  // namespace
}  // namespace kelvra::reqlog
