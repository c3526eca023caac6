// gguf-zero TENSORS.tsv OUT.gguf: a model file with the listed tensors, all zero.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/gguf-zero/gguf_zero.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gguf-zero TENSORS.tsv OUT.gguf\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "error: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream list;
  list << in.rdbuf();
  if (auto err = kelvra::ggufzero::Write(list.str(), argv[2]); !err.empty()) {
    std::cerr << "error: " << err << "\n";
    return 1;
  }
  return 0;
}
