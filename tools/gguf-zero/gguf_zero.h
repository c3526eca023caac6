#pragma once
// Writes a GGUF (version 3) model file whose tensors are all zero, from a tensor list: one tensor
// per line, "name<TAB>dims<TAB>type", dims in ggml order and comma-separated, type f32 or f16.
// The data section is left as a hole, so the file takes only its header's space on disk.
#include <string>

namespace kelvra::ggufzero {

// Writes path (through a temporary file beside it, renamed at the end). Returns an error text,
// empty on success.
std::string Write(const std::string& tensorList, const std::string& path);

}  // namespace kelvra::ggufzero
