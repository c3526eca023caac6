// libFuzzer entry for the settings reader: every input is read as an image (PNG, JPEG, WebP
// by its first bytes) and as each text form, the way a dropped file and its chunks are.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/imagemeta/read.h"
#include "internal/imagemeta/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::imagemeta;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Found f = Read(in);
  // What was found must survive writing and reading back in our own form.
  if (f.From != Source::None) {
    auto again = ParseRecordJSON(RecordJSON(f.S));
    if (!again || !(ParseParameters(Parameters(*again)))) __builtin_trap();
  }
  (void)ParseParameters(in);
  (void)ParseRecordJSON(in);
  (void)ParseEngineJSON(in);
  return 0;
}
