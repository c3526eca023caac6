/*
 * Drives the fake hub over real loopback HTTP and checks what a download client would see on each
 * hop. A typical test registers a file, asks the hub for its URL, takes the Location header of the
 * 302 and requests that from the CDN, then hashes the body and compares it with the digest
 * returned at registration. Fetch makes one request and keeps partial results, Chain repeats it
 * along redirects, and CurlGet leaves the redirects to libcurl. The fixture starts a new hub for
 * each of its tests, so request logs and files are not shared between them. One test spawns the
 * standalone program instead, learns both URLs from its first output line and ends it with
 * SIGTERM.
 */
#include "tools/fake-hub/fake_hub.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// child inherits the test's environment.
extern char** environ;

namespace kelvra::fakehub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// "http://h:p/path?q" -> {"http://h:p", "/path?q"}
std::pair<std::string, std::string> SplitURL(const std::string& url) {
  auto slash = url.find('/', url.find("//") + 2);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

// The error and the status are independent: a transfer cut midway has status 200, a partial body
// and an error other than Success. Status 0 means that no response headers arrived.
struct Fetched {
  httplib::Error error = httplib::Error::Unknown;
  int status = 0;
  httplib::Headers headers;
  std::string body;
  // An absent header and an empty one both give "", so use Has where the difference matters.
  std::string Header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const char* name) const { return headers.find(name) != headers.end(); }
};

// One hop, never following redirects; keeps whatever body arrived.
Fetched Fetch(const std::string& url, const std::string& method = "GET", httplib::Headers headers = {}) {
  auto [base, target] = SplitURL(url);
  httplib::Client cli(base);
  Fetched out;
  httplib::Result res(nullptr, httplib::Error::Unknown);
  if (method == "HEAD") {
    // HEAD goes through the plain overload. The body is copied all the same, so that a test can
    // assert that it is empty.
    res = cli.Head(target.c_str(), headers);
    if (res) out.body = res->body;
  } else {
    // Status, headers and body are collected in the callbacks because a failed transfer leaves no
    // response in the result. Without them the tests for cut bodies could not see the 200 or count
    // the bytes that arrived. Returning true lets the transfer go on.
    res = cli.Get(
        target.c_str(), headers,
        [&](const httplib::Response& r) {
          out.status = r.status;
          out.headers = r.headers;
          return true;
        },
        [&](const char* data, size_t n) {
          out.body.append(data, n);
          return true;
        });
  }
  out.error = res.error();
  // False after a failed transfer; the values the callbacks stored then stay as they are.
  if (res) {
    out.status = res->status;
    out.headers = res->headers;
  }
  return out;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Both ports default to 0, so each test's hub gets free ports. The fatal assertion in SetUp keeps
// the test body from running against a hub that did not start.
class FakeHubTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hub_.Start().has_value()); }

  AddedFile Add(FileSpec spec) {
    auto added = hub_.AddFile(spec);
    // The streamed added.error() is evaluated only when the expectation fails, which matters
    // because error() must not be called on an expected that holds a value. After a failure the
    // caller gets an empty AddedFile and the test continues.
    EXPECT_TRUE(added.has_value()) << added.error();
    return added.value_or(AddedFile{});
  }

  FakeHub hub_;
};

TEST_F(FakeHubTest, RedirectsWithDigestAndCDNServesTheBody) {
  // The size is odd, so a body sent through a buffer of a power-of-two size ends with a partially
  // filled one.
  const int64_t genSize = 3 * 1024 * 1024 + 5;
  // The first name has slashes and a space, so its URL works only if URLFor encodes the name and
  // the hub decodes it again.
  struct Case {
    FileSpec spec;
  } cases[] = {
      {{.repo = "org/repo", .file = "split_files/vae/ae model.safetensors", .generatedSize = genSize, .seed = 7}},
      {{.repo = "org/repo", .file = "notes.txt", .content = "hello, model host\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.file);
    auto added = Add(c.spec);
    const std::string url = hub_.URLFor(c.spec.repo, c.spec.file);
    EXPECT_THAT(url, HasSubstr("/org/repo/resolve/main/"));

    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      auto hop = Fetch(url, method);
      ASSERT_EQ(hop.status, 302);
      EXPECT_THAT(hop.Header("Location"), StartsWith(hub_.CDNURL() + "/"));
      EXPECT_EQ(hop.Header("X-Linked-Etag"), Quoted(added.sha256));
      EXPECT_EQ(hop.Header("X-Linked-Size"), std::to_string(added.size));
      // The hub's own ETag on the 302 is weak and unrelated to the digest, so a client that
      // mistakes it for the sha256 will fail its check.
      EXPECT_THAT(hop.Header("ETag"), StartsWith("W/\""));
      EXPECT_THAT(hop.Header("ETag"), Not(HasSubstr(added.sha256)));
    }
    const std::string cdnURL = Fetch(url).Header("Location");
    EXPECT_NE(SplitURL(cdnURL).first, SplitURL(url).first);

    auto head = Fetch(cdnURL, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(added.size));
    EXPECT_TRUE(head.body.empty());

    auto body = Fetch(cdnURL);
    ASSERT_EQ(body.error, httplib::Error::Success);
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.Header("Content-Length"), std::to_string(added.size));
    EXPECT_FALSE(body.Header("ETag").empty());
    EXPECT_THAT(body.Header("ETag"), Not(HasSubstr(added.sha256)));
    EXPECT_FALSE(body.Has("X-Linked-Etag"));
    ASSERT_EQ(static_cast<int64_t>(body.body.size()), added.size);
    EXPECT_EQ(SHA256Hex(body.body), added.sha256);
    // The random access check needs a body longer than 525288 bytes; on the short text file substr
    // would throw out_of_range.
    if (c.spec.generatedSize >= 0) {
      EXPECT_EQ(added.sha256, GeneratedSHA256(c.spec.seed, c.spec.generatedSize));
      // Random access at an odd offset yields the same bytes as the stream.
      std::string piece(1001, '\0');
      // 524287 is one less than 512 KiB, so the 1001 bytes straddle that boundary, and they begin
      // at an offset that is not a multiple of any word size.
      GeneratedBytes(c.spec.seed, 524287, piece.data(), piece.size());
      EXPECT_EQ(piece, body.body.substr(524287, piece.size()));
    } else {
      EXPECT_EQ(body.body, c.spec.content);
    }
  }
  // The seed changes the content.
  EXPECT_NE(GeneratedSHA256(7, 4096), GeneratedSHA256(8, 4096));
}

TEST_F(FakeHubTest, RefusesGatedMissingAndUnauthorised) {
  Add({.repo = "gated/a", .file = "f.bin", .content = "x", .fault = Fault::Gated401});
  Add({.repo = "gated/b", .file = "f.bin", .content = "x", .fault = Fault::Gated403});
  Add({.repo = "gone/c", .file = "f.bin", .content = "x", .fault = Fault::NotFound});
  Add({.repo = "private/d", .file = "f.bin", .content = "x", .requireToken = "hf_secret"});
  // Gated401 refuses even a request with a token, whereas requireToken lets exactly one header
  // value through: the bare token without "Bearer " and a wrong token both get 401. Unknown files
  // and paths outside the resolve scheme get 404.
  struct Case {
    std::string path;
    httplib::Headers headers;
    int want;
  } cases[] = {
      {"/gated/a/resolve/main/f.bin", {}, 401},
      {"/gated/a/resolve/main/f.bin", {{"Authorization", "Bearer hf_any"}}, 401},
      {"/gated/b/resolve/main/f.bin", {}, 403},
      {"/gone/c/resolve/main/f.bin", {}, 404},
      {"/org/unknown/resolve/main/f.bin", {}, 404},
      {"/anything/else", {}, 404},
      {"/private/d/resolve/main/f.bin", {}, 401},
      {"/private/d/resolve/main/f.bin", {{"Authorization", "Bearer hf_wrong"}}, 401},
      {"/private/d/resolve/main/f.bin", {{"Authorization", "hf_secret"}}, 401},
      {"/private/d/resolve/main/f.bin", {{"Authorization", "Bearer hf_secret"}}, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Fetch(hub_.HubURL() + c.path, "GET", c.headers).status, c.want);
    EXPECT_EQ(Fetch(hub_.HubURL() + c.path, "HEAD", c.headers).status, c.want);
  }
  EXPECT_EQ(Fetch(hub_.CDNURL() + "/cdn/nothing/here").status, 404);
}

TEST_F(FakeHubTest, HubWideTokenAppliesToEveryFile) {
  // A second hub beside the fixture's, which has no token. The file sets no requireToken of its
  // own, so the hub-wide one decides.
  FakeHub hub({.requireToken = "hf_all"});
  ASSERT_TRUE(hub.Start().has_value());
  ASSERT_TRUE(hub.AddFile({.repo = "org/r", .file = "a", .content = "a"}).has_value());
  EXPECT_EQ(Fetch(hub.URLFor("org/r", "a")).status, 401);
  EXPECT_EQ(Fetch(hub.URLFor("org/r", "a"), "GET", {{"Authorization", "Bearer hf_all"}}).status, 302);
}

TEST_F(FakeHubTest, BodyFaultsCutTheAnnouncedLength) {
  // The default cut for ShortBody is size - size / 10 in integer arithmetic: 1048576 - 104857 =
  // 943719. Writing it as size * 9 / 10 would give 943718 and miss by one. DropMidway stops at
  // 3145728 / 2 = 1572864, and cutAfter replaces the default with an exact count.
  struct Case {
    FileSpec spec;
    int64_t wantReceived;
  } cases[] = {
      {{.repo = "o/short", .file = "f", .generatedSize = 1 << 20, .fault = Fault::ShortBody}, (1 << 20) - (1 << 20) / 10},
      {{.repo = "o/short100", .file = "f", .content = std::string(100, 'z'), .fault = Fault::ShortBody, .cutAfter = 90}, 90},
      {{.repo = "o/drop", .file = "f", .generatedSize = 3 << 20, .fault = Fault::DropMidway}, (3 << 20) / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FaultName(c.spec.fault));
    auto added = Add(c.spec);
    auto hop = Fetch(hub_.URLFor(c.spec.repo, c.spec.file));
    // The hub still announces the true digest, so the fault shows only in the transfer from the
    // CDN.
    EXPECT_EQ(hop.Header("X-Linked-Etag"), Quoted(added.sha256));
    auto got = Fetch(hop.Header("Location"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(added.size));
    // The status line and the length look normal; the client notices the fault only because the
    // connection closes before Content-Length is reached.
    EXPECT_NE(got.error, httplib::Error::Success);
    EXPECT_EQ(static_cast<int64_t>(got.body.size()), c.wantReceived);
  }
}

TEST_F(FakeHubTest, NoLengthAndSlowStillDeliverTheWholeBody) {
  for (Fault f : {Fault::NoLength, Fault::Slow}) {
    SCOPED_TRACE(FaultName(f));
    FileSpec spec{.repo = "o/r", .file = std::string(FaultName(f)), .generatedSize = 40000, .seed = 3, .fault = f};
    // At this rate the 40000 bytes of the Slow case take roughly 0.2 seconds, which keeps the test
    // short.
    spec.bytesPerSecond = 200000;
    auto added = Add(spec);
    auto got = Fetch(Fetch(hub_.URLFor("o/r", spec.file)).Header("Location"));
    ASSERT_EQ(got.error, httplib::Error::Success);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(SHA256Hex(got.body), added.sha256);
    // Without a length the end of the body is marked by the last chunk, so the client can still
    // tell a complete body and report Success.
    if (f == Fault::NoLength) {
      EXPECT_FALSE(got.Has("Content-Length"));
      EXPECT_EQ(got.Header("Transfer-Encoding"), "chunked");
    } else {
      EXPECT_EQ(got.Header("Content-Length"), "40000");
    }
  }
}

// Follows redirects by hand, so every hop's headers stay visible.
std::vector<Fetched> Chain(const std::string& url, int maxHops) {
  std::vector<Fetched> hops{Fetch(url)};
  // maxHops counts redirects followed, not responses: with 20 an endless loop yields 21 entries,
  // the last still a 302. The first response is always present, so back() is valid.
  while (hops.back().status == 302 && static_cast<int>(hops.size()) <= maxHops) {
    hops.push_back(Fetch(hops.back().Header("Location")));
  }
  return hops;
}

// Upper-case digits are refused, and the length must match exactly.
bool IsHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(FakeHubTest, DigestAndRedirectModes) {
  // Each check receives all hops in order, with the hub's first answer at index 0 and the final
  // 200 at the back, plus the true digest of the file.
  struct Case {
    Fault fault;
    int wantRedirects;  // before the 200
    std::function<void(const std::vector<Fetched>&, const std::string& sha)> check;
  } cases[] = {
      {Fault::WrongDigest, 1,
       [](auto& hops, auto& sha) {
         auto v = hops[0].Header("X-Linked-Etag");
         // 64 hex digits and the two quotes.
         ASSERT_EQ(v.size(), 66u);
         EXPECT_TRUE(IsHex(v.substr(1, 64), 64));
         EXPECT_NE(v, Quoted(sha));
       }},
      {Fault::Etag40Hex, 1,
       [](auto& hops, auto&) {
         auto v = hops[0].Header("X-Linked-Etag");
         // 40 hex digits and the two quotes; the length is what tells it from a sha256.
         ASSERT_EQ(v.size(), 42u);
         EXPECT_TRUE(IsHex(v.substr(1, 40), 40));
       }},
      {Fault::WeakUpperDigest, 1,
       [](auto& hops, auto& sha) {
         std::string upper = sha;
         // toupper is undefined for negative values, hence the cast to unsigned char first.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         EXPECT_EQ(hops[0].Header("X-Linked-Etag"), "W/" + Quoted(upper));
       }},
      {Fault::NoDigest, 1,
       [](auto& hops, auto& sha) {
         for (auto& h : hops) EXPECT_FALSE(h.Has("X-Linked-Etag"));
         EXPECT_THAT(hops[1].Header("ETag"), Not(HasSubstr(sha)));
       }},
      {Fault::DigestOnCDN, 1,
       [](auto& hops, auto& sha) {
         for (auto& h : hops) EXPECT_FALSE(h.Has("X-Linked-Etag"));
         EXPECT_EQ(hops[1].Header("ETag"), Quoted(sha));
       }},
      {Fault::LinkedDigestOnCDN, 1,
       [](auto& hops, auto& sha) {
         EXPECT_FALSE(hops[0].Has("X-Linked-Etag"));
         EXPECT_EQ(hops[1].Header("X-Linked-Etag"), Quoted(sha));
       }},
      {Fault::NoRedirect, 0,
       [](auto& hops, auto& sha) {
         // With no CDN hop the digest appears only in the plain ETag of the hub's 200.
         EXPECT_EQ(hops[0].Header("ETag"), Quoted(sha));
         EXPECT_FALSE(hops[0].Has("X-Linked-Etag"));
       }},
      {Fault::TooManyRedirects, 12,
       [](auto& hops, auto& sha) {
         // The last hop, the CDN's, is left out. Writing the bound as i + 1 < size avoids the
         // unsigned wrap that size - 1 would risk on an empty vector.
         for (size_t i = 0; i + 1 < hops.size(); ++i) EXPECT_EQ(hops[i].Header("X-Linked-Etag"), Quoted(sha));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FaultName(c.fault));
    const std::string repo = "modes/" + std::string(FaultName(c.fault));
    auto added = Add({.repo = repo, .file = "m.bin", .generatedSize = 7777, .seed = 11, .fault = c.fault});
    auto hops = Chain(hub_.URLFor(repo, "m.bin"), 20);
    // Must stay fatal: the checks index hops[0] and hops[1] without testing the size.
    ASSERT_EQ(static_cast<int>(hops.size()), c.wantRedirects + 1);
    EXPECT_EQ(hops.back().status, 200);
    EXPECT_EQ(SHA256Hex(hops.back().body), added.sha256);
    // A failed ASSERT inside a check returns from that lambda only, so the remaining modes are
    // still tested.
    c.check(hops, added.sha256);
  }

  Add({.repo = "modes/loop", .file = "m.bin", .content = "x", .fault = Fault::RedirectLoop});
  const std::string url = hub_.URLFor("modes/loop", "m.bin");
  auto hops = Chain(url, 20);
  // The first request plus 20 followed redirects.
  EXPECT_EQ(hops.size(), 21u);
  EXPECT_EQ(hops.back().status, 302);
  EXPECT_EQ(hops.back().Header("Location"), url);
}

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl aborts the transfer with a write error unless the callback returns the full number of
// bytes it was given.
size_t AppendBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// libcurl the way the downloader uses it: following redirects, at most 10.
CurlResult CurlGet(const std::string& url, const std::string& token) {
  CurlResult r;
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  // Appending to a null list creates it. The string is copied, so the temporary may go away, but
  // the list itself has to live until the transfer is over.
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  r.code = curl_easy_perform(c);
  // After redirects this is the status of the last response received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

TEST_F(FakeHubTest, AuthorizationIsLoggedPerHop) {
  auto added = Add({.repo = "org/private", .file = "w.bin", .generatedSize = 100000, .seed = 5, .requireToken = "hf_tok"});

  // By hand: the token goes to the hub only.
  auto hop = Fetch(hub_.URLFor("org/private", "w.bin"), "GET", {{"Authorization", "Bearer hf_tok"}});
  ASSERT_EQ(hop.status, 302);
  ASSERT_EQ(Fetch(hop.Header("Location")).status, 200);
  // The log keeps the order of the requests, so index 0 is the hub hop and index 1 the CDN hop.
  auto log = hub_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "hub");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, added.hubPath);
  EXPECT_EQ(log[0].authorization, "Bearer hf_tok");
  EXPECT_EQ(log[0].status, 302);
  EXPECT_EQ(log[1].host, "cdn");
  EXPECT_EQ(log[1].path, added.cdnPath);
  EXPECT_EQ(log[1].authorization, "");
  EXPECT_EQ(log[1].status, 200);

  // libcurl treats the CDN as another host and drops the header on its own.
  hub_.ClearRequests();
  // The log was cleared just before, so the indexes and counts below cover this download only.
  auto got = CurlGet(hub_.URLFor("org/private", "w.bin"), "hf_tok");
  ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(SHA256Hex(got.body), added.sha256);
  log = hub_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].authorization, "Bearer hf_tok");
  EXPECT_EQ(log[1].host, "cdn");
  EXPECT_EQ(log[1].authorization, "");
  // Matching is by substring: the file name occurs in the hub path and in the CDN path, "/cdn/" in
  // the latter alone.
  EXPECT_EQ(hub_.CountRequests("w.bin"), 2);
  EXPECT_EQ(hub_.CountRequests("/cdn/"), 1);
}

TEST_F(FakeHubTest, RedirectLimitAsLibcurlSeesIt) {
  // Nine self-redirects and the one to the CDN make 10 redirects, exactly the limit CurlGet sets,
  // and therefore 11 requests. TooManyRedirects makes 12 and is refused.
  Add({.repo = "o/ten", .file = "f", .content = "ten", .extraHops = 9});
  Add({.repo = "o/many", .file = "f", .content = "many", .fault = Fault::TooManyRedirects});
  Add({.repo = "o/loop", .file = "f", .content = "loop", .fault = Fault::RedirectLoop});
  auto ten = CurlGet(hub_.URLFor("o/ten", "f"), "");
  EXPECT_EQ(ten.code, CURLE_OK);
  EXPECT_EQ(ten.body, "ten");
  EXPECT_EQ(hub_.CountRequests("/o/ten/"), 11);
  EXPECT_EQ(CurlGet(hub_.URLFor("o/many", "f"), "").code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(CurlGet(hub_.URLFor("o/loop", "f"), "").code, CURLE_TOO_MANY_REDIRECTS);
}

TEST_F(FakeHubTest, StopEndsARunningSlowTransfer) {
  // 64 MiB at 64 KiB per second would take 1024 seconds, so the transfer cannot end by itself
  // while the test runs.
  auto added = Add({.repo = "o/slow", .file = "big", .generatedSize = 64 << 20, .fault = Fault::Slow, .bytesPerSecond = 64 << 10});
  const std::string cdn = Fetch(hub_.URLFor("o/slow", "big")).Header("Location");
  Fetched got;
  std::thread client([&] { got = Fetch(cdn); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stop must hit a transfer that is under way, so wait until the CDN has logged the request. The
  // deadline turns a request that never arrives into a failure instead of an endless wait.
  while (hub_.CountRequests("/cdn/") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(hub_.CountRequests("/cdn/"), 1);
  hub_.Stop();  // hangs here if the transfer ignored the stop
  // Joining before reading makes the client thread's write to got visible here and ends the race
  // on it.
  client.join();
  EXPECT_NE(got.error, httplib::Error::Success);
  EXPECT_LT(static_cast<int64_t>(got.body.size()), added.size);
}

TEST(FakeHubNames, FaultNamesRoundTrip) {
  for (Fault f : {Fault::OK, Fault::ShortBody, Fault::DigestOnCDN, Fault::Etag40Hex, Fault::TooManyRedirects}) {
    auto back = ParseFault(FaultName(f));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, f);
  }
  // The fallback is OK, which differs from the expected value, so a name that fails to parse
  // cannot pass unnoticed.
  EXPECT_EQ(ParseFault("ShortBody").value_or(Fault::OK), Fault::ShortBody);
  EXPECT_EQ(ParseFault("short-body").value_or(Fault::OK), Fault::ShortBody);
  EXPECT_FALSE(ParseFault("nonsense").has_value());
}

// Validation belongs to AddFile and needs no running server, so the hub is never started. A repo
// must be two plain parts, and a file must be a non-empty relative path that does not climb with
// "..".
TEST(FakeHubFiles, RejectsPathsThatEscapeTheRepo) {
  FakeHub hub;
  for (auto [repo, file] : std::initializer_list<std::pair<const char*, const char*>>{
           {"norepo", "f"}, {"a/b/c", "f"}, {"org/..", "f"}, {"org/r", "../x"}, {"org/r", "/abs"}, {"org/r", ""}}) {
    SCOPED_TRACE(std::string(repo) + " " + file);
    EXPECT_FALSE(hub.AddFile({.repo = repo, .file = file, .content = "x"}).has_value());
  }
}

TEST(FakeHubProgram, ServesAManifestAndLogsUntilTerminated) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("fake-hub-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The stream is a temporary, destroyed at the end of the statement, so the manifest is flushed
    // and closed before the program starts.
    std::ofstream(dir / "files.json") << R"([
      {"repo":"org/m","file":"big/model.bin","size":200000,"seed":9},
      {"repo":"org/m","file":"readme.txt","content":"hi","mode":"gated403"}
    ])";
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end, from which the test learns the ports
  // chosen at run time.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string files = (dir / "files.json").string(), logPath = (dir / "req.log").string();
  // posix_spawn does not search PATH, so the first entry must be a usable path. The array holds
  // bare pointers into files and logPath, which have to outlive the spawn call.
  const char* argv[] = {KELVRA_FAKEHUB_BIN, "-files", files.c_str(), "-token", "hf_t", "-log", logPath.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // This line also signals that the servers are ready. The parent has closed its own write end, so
  // if the child dies early the read below sees end of file instead of blocking forever.
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(out[0]);
  std::istringstream words(line);
  std::string hubWord, hubURL, cdnWord, cdnURL, extra;
  words >> hubWord >> hubURL >> cdnWord >> cdnURL;
  // Exactly four words are accepted; a fifth would make the last extraction succeed and fail the
  // test.
  ASSERT_TRUE(hubWord == "hub" && cdnWord == "cdn" && !(words >> extra)) << line;
  EXPECT_THAT(hubURL, StartsWith("http://127.0.0.1:"));
  EXPECT_THAT(cdnURL, Not(StartsWith("http://127.0.0.1:")));  // another host name

  auto hop = Fetch(hubURL + "/org/m/resolve/main/big/model.bin", "GET", {{"Authorization", "Bearer hf_t"}});
  EXPECT_EQ(hop.status, 302);
  EXPECT_THAT(hop.Header("Location"), StartsWith(cdnURL + "/"));
  auto body = Fetch(hop.Header("Location"));
  EXPECT_EQ(body.body.size(), 200000u);
  EXPECT_EQ(SHA256Hex(body.body), GeneratedSHA256(9, 200000));
  // The token is right here, so the 403 comes from the file's own mode; the next request lacks the
  // token and gets 401.
  EXPECT_EQ(Fetch(hubURL + "/org/m/resolve/main/readme.txt", "GET", {{"Authorization", "Bearer hf_t"}}).status, 403);
  EXPECT_EQ(Fetch(hubURL + "/org/m/resolve/main/big/model.bin").status, 401);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  // The log is read only after the program has ended, so its last entries are in the file.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by the signal, so this also proves that the program
  // handles SIGTERM and shuts down in order.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream logIn(logPath);
  std::vector<nlohmann::json> entries;
  // The log holds one JSON object per line.
  for (std::string l; std::getline(logIn, l);) entries.push_back(nlohmann::json::parse(l));
  // In order: the hub's 302, the CDN's answer, the 403 for the readme and the 401 without a token.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0]["host"], "hub");
  EXPECT_EQ(entries[0]["authorization"], "Bearer hf_t");
  EXPECT_EQ(entries[0]["status"], 302);
  EXPECT_EQ(entries[1]["host"], "cdn");
  EXPECT_EQ(entries[1]["authorization"], "");
  EXPECT_EQ(entries[3]["status"], 401);
  // The entries contain Authorization values, so only the owner may read or write the log (mode
  // 0600).
  EXPECT_EQ(fs::status(logPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

TEST_F(FakeHubTest, RangesIfRangeAndByteCount) {
  auto added = Add({.repo = "org/repo", .file = "r.txt", .content = "0123456789"});
  const std::string cdn = hub_.CDNURL() + added.cdnPath;
  const std::string etag = Fetch(cdn, "HEAD").Header("ETag");
  ASSERT_FALSE(etag.empty());
  // Drops the HEAD request used to get the ETag, so the byte count and front() below start with
  // the first case.
  hub_.ClearRequests();
  // The body has 10 bytes, so the last valid offset is 9: "bytes=4-" yields 6 bytes and
  // "bytes=10-" is already past the end. An If-Range that does not match the ETag turns the
  // request into a plain one, answered with the whole file.
  struct Case {
    httplib::Headers headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {{{"Range", "bytes=4-"}}, 206, "456789", "bytes 4-9/10"},
      {{{"Range", "bytes=2-3"}}, 206, "23", "bytes 2-3/10"},
      {{{"Range", "bytes=4-"}, {"If-Range", etag}}, 206, "456789", "bytes 4-9/10"},
      {{{"Range", "bytes=4-"}, {"If-Range", "\"other\""}}, 200, "0123456789", ""},
      {{{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
  };
  int64_t bytes = 0;
  for (const auto& c : cases) {
    auto got = Fetch(cdn, "GET", c.headers);
    EXPECT_EQ(got.status, c.status) << c.headers.begin()->second;
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Range"), c.contentRange);
    bytes += static_cast<int64_t>(c.body.size());
  }
  // 6 + 2 + 6 + 10 + 0 = 24: partial answers count only the bytes sent, and the 416 adds nothing.
  EXPECT_EQ(hub_.BytesSent(), bytes);
  EXPECT_EQ(hub_.Requests().front().range, "bytes=4-");

  Add({.repo = "org/repo", .file = "whole.txt", .content = "abcdef", .ignoreRanges = true});
  auto hop = Fetch(hub_.URLFor("org/repo", "whole.txt"));
  // The 200 tells the client that its range was ignored; appending this body to the 3 bytes it
  // already has would corrupt the file.
  auto whole = Fetch(hop.Header("Location"), "GET", {{"Range", "bytes=3-"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "abcdef");
}

TEST_F(FakeHubTest, ChangeEveryRequestServesAnotherFileEachGet) {
  Add({.repo = "org/repo", .file = "c.bin", .generatedSize = 1000, .seed = 3, .changeEveryRequest = true});
  const std::string url = hub_.URLFor("org/repo", "c.bin");
  // The declarators are evaluated left to right, so first really is the earlier request.
  auto first = Fetch(url), second = Fetch(url);
  EXPECT_NE(first.Header("X-Linked-Etag"), second.Header("X-Linked-Etag"));
  EXPECT_NE(first.Header("Location"), second.Header("Location"));
  auto body = Fetch(second.Header("Location"));
  // Each version is consistent in itself: the digest announced with a redirect matches the body
  // behind that redirect's own Location.
  EXPECT_EQ(Quoted(SHA256Hex(body.body)), second.Header("X-Linked-Etag"));
}


}  // namespace
}  // namespace kelvra::fakehub
