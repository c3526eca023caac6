/*
 * Turns bytes into text and back: digests and random bytes become lower-case hex, and Base64 goes
 * both ways. OpenSSL does the hashing, encoding, random bytes and comparison, while the decoder is
 * written out here so that it can name the offset at which it gave up. Bad Base64 comes back as an
 * Error, whereas RandomHex throws when it gets no random bytes. The functions share no state and
 * need no order of calls.
 */
#include "internal/platform/encoding/encoding.h"

#include <cstdint>

#include <openssl/evp.h>

namespace kelvra::platform {

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High nibble first: 0xAF gives "a", then "f".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  // Each started group of three bytes takes four characters, so 4 bytes need 4 * ((4 + 2) / 3) =
  // 8. The closing NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

// Standard alphabet, padding required, line breaks skipped anywhere: the rules of the
// engine's own encoder and of Go's decoder, with the same error positions.
Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  const size_t n = src.size();
  while (true) {
    int dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == n) {
        // Input may end only between groups. "Zm9vY" ends with si = 5 and j = 1, so the error
        // names 4, where the unfinished group began.
        if (j == 0) return out;
        return Fail(corrupt(si - j));
      }
      unsigned char in = static_cast<unsigned char>(src[si]);
      ++si;
      int v = b64Value(in);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // A line break takes no slot. At j = 0 the unsigned value wraps, and the loop's ++j brings
        // it back to 0.
        --j;
        continue;
      }
      if (in != '=') return Fail(corrupt(si - 1));
      // Padding: only after two or three symbols.
      if (j < 2) return Fail(corrupt(si - 1));
      if (j == 2) {
        while (si < n && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == n) return Fail(corrupt(n));
        if (src[si] != '=') return Fail(corrupt(si - 1));
        ++si;
      }
      while (si < n && (src[si] == '\n' || src[si] == '\r')) ++si;
      // Padding closes the text: in "Zg==Zg==" the second group is refused at 4.
      if (si < n) return Fail(corrupt(si));
      dlen = j;
      end = true;
      break;
    }
    uint32_t val = (static_cast<uint32_t>(dbuf[0]) << 18) | (static_cast<uint32_t>(dbuf[1]) << 12) |
                   (static_cast<uint32_t>(dbuf[2]) << 6) | static_cast<uint32_t>(dbuf[3]);
    // Two symbols carry one byte, three carry two. "Zg==" has the values 25 and 32, and 25 * 4 +
    // 32 / 16 = 102, which is "f".
    out += static_cast<char>((val >> 16) & 0xff);
    if (dlen >= 3) out += static_cast<char>((val >> 8) & 0xff);
    if (dlen == 4) out += static_cast<char>(val & 0xff);
    if (end) return out;
  }
}

}  // namespace kelvra::platform

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kelvra::platform {

std::string RandomHex(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    // Without a random source there is no safe token; running on would be worse than stopping.
    throw std::runtime_error("no random source");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length, so unequal sizes must be settled first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvra::platform
