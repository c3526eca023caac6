/*
 * Turns a text list of tensors into a model file in two stages: the list is parsed and checked in
 * full, then the header is built in memory and written out. Nothing touches the disk until parsing
 * has succeeded. Sizes computed while parsing decide the offsets in the header and the final file
 * length. Errors travel as text, with an empty string for success.
 */
#include "tools/gguf-zero/gguf_zero.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

namespace kelvra::ggufzero {
namespace {

constexpr uint64_t alignment = 32;  // the format's default; no general.alignment key is written

struct tensor {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type = 0;  // ggml type: 0 f32, 1 f16
  // Size of the data before padding.
  uint64_t bytes = 0;
};

// Rounds up to a multiple of the alignment: 24 becomes 32, 32 stays 32, 33 becomes 64.
uint64_t padded(uint64_t n) { return (n + alignment - 1) / alignment * alignment; }

std::string parse(const std::string& list, std::vector<tensor>& out) {
  std::istringstream in(list);
  std::string line;
  for (int lineNo = 1; std::getline(in, line); ++lineNo) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string dims, type;
    tensor t;
    if (!std::getline(fields, t.name, '\t') || !std::getline(fields, dims, '\t') || !std::getline(fields, type, '\t') ||
        t.name.empty())
      return "line " + std::to_string(lineNo) + ": want name, dimensions and type separated by tabs";
    uint64_t elemSize = 0;
    if (type == "f32") {
      t.type = 0, elemSize = 4;
    } else if (type == "f16") {
      t.type = 1, elemSize = 2;
    } else {
      return "line " + std::to_string(lineNo) + ": unknown type \"" + type + "\" (f32 or f16)";
    }
    uint64_t count = 1;
    std::istringstream ds(dims);
    for (std::string d; std::getline(ds, d, ',');) {
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it, so a stale value would reject a
      // good number.
      errno = 0;
      unsigned long long v = std::strtoull(d.c_str(), &end, 10);
      if (d.empty() || *end != '\0' || errno != 0 || v == 0)
        return "line " + std::to_string(lineNo) + ": bad dimension \"" + d + "\"";
      t.dims.push_back(v);
      count *= v;
    }
    if (t.dims.empty() || t.dims.size() > 4) return "line " + std::to_string(lineNo) + ": want 1 to 4 dimensions";
    // Dimensions "4,3" with f16 give 12 * 2 = 24 bytes.
    t.bytes = count * elemSize;
    out.push_back(std::move(t));
  }
  if (out.empty()) return "the tensor list is empty";
  return "";
}

// Callers name T explicitly, since it fixes how many bytes the field takes in the file.
template <class T>
void put(std::string& b, T v) {
  b.append(reinterpret_cast<const char*>(&v), sizeof v);  // the format is little-endian, as are our targets
}

}  // namespace

std::string Write(const std::string& tensorList, const std::string& path) {
  std::vector<tensor> tensors;
  if (auto err = parse(tensorList, tensors); !err.empty()) return "tensor list: " + err;

  std::string head = "GGUF";
  put<uint32_t>(head, 3);
  put<uint64_t>(head, tensors.size());
  put<uint64_t>(head, 0);  // no key/value pairs
  // Offsets count from the start of the data section, not of the file; after a 24-byte tensor the
  // next one starts at 32.
  uint64_t offset = 0;
  for (const auto& t : tensors) {
    put<uint64_t>(head, t.name.size());
    head += t.name;
    put<uint32_t>(head, static_cast<uint32_t>(t.dims.size()));
    for (uint64_t d : t.dims) put<uint64_t>(head, d);
    put<uint32_t>(head, t.type);
    put<uint64_t>(head, offset);
    offset += padded(t.bytes);
  }
  // The data section must start aligned. One tensor "a" with two dimensions makes a 65-byte
  // header, padded to 96.
  head.resize(padded(head.size()), '\0');
  const uint64_t total = head.size() + offset;

  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "creating " + tmp + ": " + std::strerror(errno);
  auto fail = [&](const std::string& what) {
    // The message is built first because close and unlink may change errno.
    std::string msg = what + " " + tmp + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return msg;
  };
  for (size_t done = 0; done < head.size();) {
    ssize_t n = ::write(fd, head.data() + done, head.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("writing");
    // write may accept only part of the buffer, so the loop resumes after the bytes taken.
    done += static_cast<size_t>(n);
  }
  // The zeros: extending the file leaves a hole that reads as zero.
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) return fail("extending");
  // fail is not used here, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return "closing " + tmp + ": " + std::strerror(errno);
  }
  // Until this rename, a file already at path stays untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string msg = "renaming " + tmp + " to " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return msg;
  }
  return "";
}

}  // namespace kelvra::ggufzero
