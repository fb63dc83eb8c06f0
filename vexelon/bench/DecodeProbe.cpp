// A program that only decodes images: it links Vexelon, decodes one coded
// image file into memory and exits. What such a program loads and how long
// it takes to start are what bench_startup measures.
//
//   vexelon_decode_probe CODED              decode, exit 0 when the image
//                                           came out with rows and columns
//   vexelon_decode_probe --libraries CODED  the same, then print every
//                                           shared object the process has
//                                           loaded, one path a line
#include <link.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"

namespace {

int PrintObject(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name && info->dlpi_name[0]) std::printf("%s\n", info->dlpi_name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool libraries = argc == 3 && std::strcmp(argv[1], "--libraries") == 0;
  if (argc != 2 && !libraries) {
    std::fprintf(stderr, "usage: %s [--libraries] CODED\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[argc - 1], std::ios::binary);
  const std::vector<uint8_t> coded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (coded.empty()) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[argc - 1]);
    return 1;
  }
  DynamicDecodeMgr decoder;
  decoder.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
  if (decoder.GetRows() <= 0 || decoder.GetCols() <= 0) {
    std::fprintf(stderr, "%s: %s did not decode\n", argv[0], argv[argc - 1]);
    return 1;
  }
  if (libraries) dl_iterate_phdr(PrintObject, nullptr);
  return 0;
}
