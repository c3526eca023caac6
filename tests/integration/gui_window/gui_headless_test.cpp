// kelvra-gui --serve end to end, without a display: it maps none of the window's libraries,
// and it serves the front end's files in their build-time compressed forms.
#include <brotli/decode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/panel_bridge.h"
#include "tests/support/testing.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kelvra::testsupport;
using namespace std::chrono_literals;

// Starts the panel program with --serve in a temporary installation and checks it from outside, by
// its memory map and by plain HTTP requests. SetUp copies programs and configuration, takes the
// display out of the environment, and waits until the child has reported its port and token, which
// the requests then use. get fetches bodies exactly as sent, and gunzip and unbrotli decode them
// here, so each form can be compared with the uncompressed one. TearDown demands exit code 0, so
// every test covers the ending too.
class HeadlessPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("KELVRA_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "KELVRA_SOURCE_DIR is not set";
    fs::create_directories(dir_ / "inst/bin");
    fs::create_directories(dir_ / "inst/config");
    // The window program lies beside it, as installed: having it there must not load it.
    for (const char* prog : {"kelvra-gui", "kelvra-gui-window"}) {
      if (fs::exists(ts::buildBin() / prog)) fs::copy_file(ts::buildBin() / prog, fs::path(dir_ / "inst/bin") / prog);
    }
    for (auto name : {"models.json", "profiles.json", "settings.json"}) {
      fs::copy_file(fs::path(src) / "config" / name, fs::path(dir_ / "inst/config") / name);
    }
    // The predicate names the variables to drop; the directories the child needs are added again
    // below with paths inside dir_.
    auto env = ts::environWithout([](const std::string& k) {
      return k == "HOME" || k.starts_with("XDG_") || k.starts_with("KELVRA_") || k == "DISPLAY" ||
             k == "WAYLAND_DISPLAY";
    });
    env.push_back("HOME=" + dir_ / "home");
    env.push_back("XDG_CACHE_HOME=" + dir_ / "cache");
    env.push_back("XDG_CONFIG_HOME=" + dir_ / "config");
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "home");
    proc_ = std::make_unique<ts::Process>(dir_ / "inst/bin/kelvra-gui", std::vector<std::string>{"--serve"},
                                          dir_.path(), dir_ / "out", env);
    auto found = ts::PanelBridge::Await(*proc_, 20s);
    ASSERT_TRUE(found) << proc_->err();
    port_ = found->port;
    token_ = found->token;
  }

  void TearDown() override {
    if (proc_) {
      EXPECT_EQ(proc_->stop(20s), 0) << proc_->err();
    }
  }

  // One GET as a client with this Accept-Encoding sends it ("" sends none), body as it came.
  httplib::Result get(const std::string& path, const std::string& acceptEncoding) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_decompress(false);
    httplib::Headers h;
    if (!acceptEncoding.empty()) h.emplace("Accept-Encoding", acceptEncoding);
    return c.Get(path, h);
  }

  // Declared before proc_, so the child's object is gone before its directory is.
  ts::TempDir dir_{"kelvra-gui-headless"};
  std::unique_ptr<ts::Process> proc_;
  int port_ = 0;
  std::string token_;
};

// A broken or cut stream gives a marker text, which then fails the comparison with the plain body.
std::string gunzip(const std::string& in) {
  z_stream z{};
  // 16 + 15 makes zlib expect a gzip header and trailer instead of its own format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<inflateInit failed>";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each round adds what inflate wrote: 100000 bytes come as 65536 and then 34464. A cut stream
  // ends the loop as well, because inflate reports an error once it can make no progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<broken gzip stream>";
}

std::string unbrotli(const std::string& in) {
  auto* d = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t availIn = in.size();
  auto* next = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is handed over at once, so a request for more of it means a cut stream and ends the
  // loop. The decoder moves next and availIn itself, and the following round goes on from there.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[65536];
    uint8_t* nextOut = buf;
    size_t availOut = sizeof buf;
    r = BrotliDecoderDecompressStream(d, &availIn, &next, &availOut, &nextOut, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
  }
  BrotliDecoderDestroyInstance(d);
  return r == BROTLI_DECODER_RESULT_SUCCESS ? out : "<broken brotli stream>";
}

TEST_F(HeadlessPanel, MapsNoWindowLibrary) {
  // Read while it serves: everything it loaded is mapped now.
  std::string maps = ts::readFile(fmt::format("/proc/{}/maps", proc_->pid()));
  ASSERT_FALSE(maps.empty());
  std::vector<std::string> libs;
  std::regex lib(R"((/\S+\.so[.0-9]*)\s*$)");
  for (size_t start = 0; start < maps.size();) {
    size_t end = maps.find('\n', start);
    if (end == std::string::npos) end = maps.size();
    std::string line = maps.substr(start, end - start);
    std::smatch m;
    // A library is mapped in several pieces on neighbouring lines; comparing with the last entry
    // keeps one of them.
    if (std::regex_search(line, m, lib) && (libs.empty() || libs.back() != m[1])) libs.push_back(m[1]);
    start = end + 1;
  }
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(libs.empty()) << maps;
  // Bound to the file name at the end of the path, so a directory with such a name does not count.
  std::regex window(R"(/lib(gtk|gdk|webkit|javascriptcoregtk|soup|atk|pango|cairo)[^/]*$)", std::regex::icase);
  for (const auto& l : libs) EXPECT_FALSE(std::regex_search(l, window)) << "--serve mapped " << l;
}

TEST_F(HeadlessPanel, ServesEachFileCompressedAsTheClientAccepts) {
  auto page = get("/", "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(page->get_header_value("Content-Encoding"), "");

  // Nothing holds up the first paint but at most one style sheet (it may come inside the page);
  // the one script is fetched without blocking it.
  std::regex ref(R"(<(script|link)\b[^>]*>)");
  std::vector<std::string> files = {"/"};
  std::set<std::string> scriptFiles;
  int sheets = 0, blockingScripts = 0, others = 0;
  for (std::sregex_iterator it(page->body.begin(), page->body.end(), ref), end; it != end; ++it) {
    std::string tag = (*it)[0];
    std::smatch m;
    std::string file;
    if (std::regex_search(tag, m, std::regex(R"re((?:src|href)="([^"]+)")re"))) file = m[1];
    if (!file.empty()) files.push_back(file);
    bool deferred = tag.find("type=\"module\"") != std::string::npos || tag.find(" defer") != std::string::npos ||
                    tag.find(" async") != std::string::npos;
    if ((*it)[1] == "script") {
      if (file.empty()) continue;  // inline
      scriptFiles.insert(file);
      if (!deferred) ++blockingScripts;
    } else if (tag.find("rel=\"stylesheet\"") != std::string::npos) {
      ++sheets;
    } else if (tag.find("rel=\"modulepreload\"") != std::string::npos) {
      // A preload of the script itself adds nothing to this set, yet its entry in files would
      // break the size check below.
      scriptFiles.insert(file);
    } else {
      ++others;
    }
  }
  EXPECT_LE(sheets, 1) << page->body;
  EXPECT_EQ(blockingScripts, 0) << page->body;
  EXPECT_EQ(scriptFiles.size(), 1u) << page->body;
  EXPECT_EQ(others, 0) << page->body;
  // The page, one script and the style sheets: 3 files with one sheet, 2 when the style comes
  // inside the page.
  ASSERT_EQ(files.size(), 2u + sheets) << page->body;

  struct Case {
    std::string accept, encoding;
  };
  // A quality of 0 forbids a form: with br;q=0 the answer falls to gzip though br is otherwise
  // preferred, and gzip;q=0, *;q=0 leaves only the plain one.
  const std::vector<Case> cases = {
      {"", ""},
      {"gzip", "gzip"},
      {"gzip, deflate, br, zstd", "br"},
      {"br;q=0, gzip;q=0.5", "gzip"},
      {"identity", ""},
      {"*", "br"},
      {"gzip;q=0, *;q=0", ""},
  };
  for (const auto& file : files) {
    auto plainForm = get(file, "");
    ASSERT_TRUE(plainForm) << file;
    ASSERT_EQ(plainForm->status, 200) << file;
    ASSERT_FALSE(plainForm->body.empty()) << file;
    if (file != "/") {
      // The build names them after their content, so they may be kept for good.
      EXPECT_EQ(plainForm->get_header_value("Cache-Control"), "public, max-age=31536000, immutable") << file;
    }
    for (const auto& c : cases) {
      auto r = get(file, c.accept);
      ASSERT_TRUE(r) << file;
      std::string enc = r->get_header_value("Content-Encoding");
      EXPECT_EQ(enc, c.encoding) << file << " with Accept-Encoding: " << c.accept;
      // Needed on the plain answer too, or a cache could hand one client's form to a client that
      // cannot read it.
      EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding") << file;
      std::string decoded = enc == "br" ? unbrotli(r->body) : enc == "gzip" ? gunzip(r->body) : r->body;
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both whole files on a mismatch.
      EXPECT_TRUE(decoded == plainForm->body) << file << " with Accept-Encoding: " << c.accept << ": "
                                             << decoded.size() << " bytes after decoding, plain "
                                             << plainForm->body.size();
      if (!enc.empty()) {
        EXPECT_LT(r->body.size(), plainForm->body.size()) << file << " " << enc;
      }
    }
  }
}

// A call's answer goes out as it is: compressing it on every request (an image is in it) costs
// far more than it saves on loopback.
TEST_F(HeadlessPanel, AnswersCallsUncompressed) {
  httplib::Client c("127.0.0.1", port_);
  c.set_decompress(false);
  // The client offers both forms the server has for files, so a plain answer is the server's own
  // choice.
  auto r = c.Post("/api/call", {{"X-Kelvra-Token", token_}, {"Accept-Encoding", "gzip, deflate, br"}},
                  R"({"method":"Version","args":[]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "");
  // The whole body is compared, version number included, so a new version needs a change here too.
  EXPECT_EQ(r->body, R"({"result":"0.4.0"})");
}

}  // namespace
