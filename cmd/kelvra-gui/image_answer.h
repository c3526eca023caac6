#pragma once
// The answers of the bridge's routes, and the image routes' file answers (image_answer.cpp),
// shared by the bridge, the window's URL scheme and the history that serves the images.
#include <cstdint>
#include <string>

namespace kelvra::gui {

struct BridgeAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string file{};  // when set, the body is this file's bytes, streamed by the transport
};

// Largest image file the image routes serve.
inline constexpr uint64_t kMaxImageFile = 64ull << 20;
// The answer for an image file: only a real PNG, JPEG or WebP (by its first bytes, which also
// give the type) of at most kMaxImageFile, as a file answer; 415 or 413 otherwise.
BridgeAnswer ImageFileAnswer(const std::string& path);
// A file answer with its file read into the body, for a transport that cannot stream.
BridgeAnswer WithFileRead(BridgeAnswer a);

}  // namespace kelvra::gui
