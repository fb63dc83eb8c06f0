// Writes the seed corpus of the whole-decode fuzz target: small coded
// images of every shape the decoder meets (no levels, one and several
// partitions, three planes, version 3.0, tagged fields).
// The real CT and MR slices of the tests' data folder (from python3-pydicom)
// are coded too; the coder writes the same bytes as the encoder managers.
//   make_decode_seeds <corpus folder> [<test data folder>]
//     makes <corpus folder>/whole_decode/seed_NN
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vexelon/tests/Codec/CodedImageBuilder.h"

using namespace CodedImageBuilder;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> [<test data folder>]\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/whole_decode";
  mkdir(dir.c_str(), 0755);
  struct Shape {
    int rows, cols, planes, bits;
    uint32_t version;
    bool fields;
  };
  const Shape shapes[] = {{20, 30, 1, 8, VqkImageHeader::VERSION_4_0, false},
                          {140, 150, 1, 12, VqkImageHeader::VERSION_4_0, true},
                          {260, 200, 1, 16, VqkImageHeader::VERSION_4_0, false},
                          {133, 141, 3, 8, VqkImageHeader::VERSION_4_0, false},
                          {150, 300, 1, 10, VqkImageHeader::VERSION_3_0, false}};
  int index = 0;
  for (const Shape& s : shapes) {
    Options options;
    options.version = s.version;
    options.format = s.planes == 3 ? 1 : 0;
    if (s.fields) {
      AddField(options.taggedFields, 2, {3, 1, 2});
      std::vector<uint8_t> lut = {0, 0, 0, 0x10, 0};
      for (int i = 0; i < s.rows * s.cols; ++i) {
        lut.push_back(static_cast<uint8_t>(i));
        lut.push_back(0);
      }
      AddField(options.taggedFields, 3, lut);
      AddField(options.taggedFields, 4, std::vector<uint8_t>(24, 1));
      AddEndMark(options.taggedFields);
    }
    const std::vector<uint8_t> coded = Encode(RandomImage(s.rows, s.cols, s.planes, s.bits, 100 + index), options);
    char name[32];
    std::snprintf(name, sizeof name, "/seed_%02d", index++);
    FILE* f = std::fopen((dir + name).c_str(), "wb");
    if (!f) return 1;
    std::fwrite(coded.data(), 1, coded.size(), f);
    std::fclose(f);
  }
  if (argc == 3) {
    struct Real {
      const char* file;
      int side;
    };
    for (const Real& real : {Real{"CT_small.raw", 128}, Real{"MR_small.raw", 64}}) {
      FILE* in = std::fopen((std::string(argv[2]) + "/" + real.file).c_str(), "rb");
      if (!in) continue;
      std::vector<uint8_t> raw(static_cast<size_t>(real.side) * real.side * 2);
      const size_t got = std::fread(raw.data(), 1, raw.size(), in);
      std::fclose(in);
      if (got != raw.size()) continue;
      Image image;
      image.rows = image.cols = real.side;
      for (size_t i = 0; i < raw.size(); i += 2)
        image.samples.push_back(static_cast<int16_t>(raw[i] | (raw[i + 1] << 8)));
      const std::vector<uint8_t> coded = Encode(image);
      char name[32];
      std::snprintf(name, sizeof name, "/seed_%02d", index++);
      FILE* f = std::fopen((dir + name).c_str(), "wb");
      if (!f) return 1;
      std::fwrite(coded.data(), 1, coded.size(), f);
      std::fclose(f);
    }
  }
  return 0;
}
