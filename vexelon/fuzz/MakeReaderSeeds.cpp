// Writes the seed corpora of the study file, study tree and pixel reader
// fuzz targets:
//   make_reader_seeds <corpus folder>
//     <corpus folder>/study_file/seed_NN    small study files written by the
//                                           store (empty; with a document, an
//                                           image, a deleted and a grown one)
//     <corpus folder>/study_tree/seed_NN    the study documents of the study
//                                           reader's seeds (study_reader/)
//     <corpus folder>/pixel_reader/seed_NN  one image each: monochrome 8, 12
//                                           and 1 bits, an overlay in the
//                                           cells, palette colour, RGB,
//                                           YBR_FULL_422 and a modality LUT
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/FileAccess.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace {

bool Save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(VqkFF& file, const char* name, int type, const std::string& text, long size) {
  VqkComponentPtr c = file.CreateComponent(name, type, size, false);
  TransactionGuard guard(c, 0);
  c->SeekAbsolute(0);
  c->Write(text.data(), static_cast<long>(text.size()));
  c->UsedSize(static_cast<long>(text.size()));
  guard.Commit();
}

// A study file made by `fill` in a scratch file, as bytes.
template <typename Fill>
std::string StudyFile(const std::string& scratch, Fill&& fill) {
  ::unlink(scratch.c_str());
  {
    VqkFF file;
    file.Open(scratch.c_str(), Platform::OpenMode::ReadWrite | Platform::OpenMode::Create, 8);
    fill(file);
  }
  const std::string bytes = Load(scratch);
  ::unlink(scratch.c_str());
  return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "#";
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// A pixel reader input: the mode byte, the attributes, a NUL, the pixels.
std::string Pixels(char mode, const std::string& attributes, const std::vector<uint8_t>& pixels) {
  std::string input(1, mode);
  input += attributes;
  input += '\0';
  input.append(pixels.begin(), pixels.end());
  return input;
}

std::string Image(const char* photometric, int rows, int columns, int samples, int allocated, int stored,
                  int representation = 0) {
  return std::string("00280004=") + photometric + "\n00280010=" + std::to_string(rows) +
         "\n00280011=" + std::to_string(columns) + "\n00280002=" + std::to_string(samples) +
         "\n00280100=" + std::to_string(allocated) + "\n00280101=" + std::to_string(stored) +
         "\n00280102=" + std::to_string(stored - 1) + "\n00280103=" + std::to_string(representation) +
         "\n00280006=0\n";
}

std::vector<uint8_t> Ramp(size_t n, int step = 1) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * step);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string corpus = argv[1];
  bool ok = true;

  const std::string files = corpus + "/study_file";
  ::mkdir(files.c_str(), 0755);
  const std::string scratch = files + "/.scratch.vqk";
  ok &= Save(files + "/seed_01_empty", StudyFile(scratch, [](VqkFF&) {}));
  ok &= Save(files + "/seed_02_components", StudyFile(scratch, [](VqkFF& file) {
               Put(file, "1.2.3.xml", VqkComponent::TypeXmlStudyDoc, "<study name=\"1.2.3\"/>", 64);
               Put(file, "1.2.3.4", VqkComponent::TypeImage, std::string(100, '\x5a'), 128);
               Put(file, "gone", VqkComponent::TypeXmlAncillaryData, "deleted", 16);
               file.DeleteComponent("gone", VqkComponent::TypeXmlAncillaryData);
               VqkComponentPtr grown = file.OpenComponent("1.2.3.xml", VqkComponent::TypeXmlStudyDoc);
               file.Grow(grown, 256);
             }));

  const std::string trees = corpus + "/study_tree";
  ::mkdir(trees.c_str(), 0755);
  ok &= Save(trees + "/seed_01_study", Load(corpus + "/study_reader/seed_01_study"));
  ok &= Save(trees + "/seed_02_entities", Load(corpus + "/study_reader/seed_02_entities"));

  const std::string pixels = corpus + "/pixel_reader";
  ::mkdir(pixels.c_str(), 0755);
  ok &= Save(pixels + "/seed_01_mono8", Pixels(0, Image("MONOCHROME2", 4, 4, 1, 8, 8), Ramp(16, 9)));
  ok &= Save(pixels + "/seed_02_mono12_signed", Pixels(0, Image("MONOCHROME1", 3, 5, 1, 16, 12, 1), Ramp(30, 37)));
  // Two packed 1-bit frames of 8 x 4; the second is read.
  ok &= Save(pixels + "/seed_03_mono1_second_frame",
             Pixels(4, Image("MONOCHROME2", 8, 4, 1, 1, 1) + "00280008=2\n", Ramp(8, 77)));
  // A graphics overlay in bit 12 of 12-bit cells.
  ok &= Save(pixels + "/seed_04_overlay",
             Pixels(0,
                    Image("MONOCHROME2", 2, 4, 1, 16, 12) +
                        "60000040=G\n60000010=2\n60000011=4\n60000050=1\\1\n60000102=12\n60000100=16\n",
                    {0x05, 0x10, 0x06, 0x00, 0x07, 0x10, 0x08, 0x00, 0x09, 0x10, 0x0a, 0x00, 0x0b, 0x10, 0x0c, 0x00}));
  // Four 16-bit palette entries per colour, 8-bit indices.
  ok &= Save(pixels + "/seed_05_palette",
             Pixels(0,
                    Image("PALETTE COLOR", 2, 2, 1, 8, 8) +
                        "00281101=4\\0\\16\n00281102=4\\0\\16\n00281103=4\\0\\16\n" +
                        "00281201=" + Hex({0, 0, 0, 0x40, 0, 0x80, 0, 0xff}) + "\n" +
                        "00281202=" + Hex({0, 0xff, 0, 0x80, 0, 0x40, 0, 0}) + "\n" +
                        "00281203=" + Hex({0, 0x10, 0, 0x20, 0, 0x30, 0, 0x40}) + "\n",
                    {0, 1, 2, 3}));
  ok &= Save(pixels + "/seed_06_rgb", Pixels(0, Image("RGB", 2, 3, 3, 8, 8), Ramp(18, 13)));
  ok &= Save(pixels + "/seed_07_ybr422", Pixels(0, Image("YBR_FULL_422", 2, 4, 3, 8, 8), Ramp(16, 11)));
  // A CT slice with a four-entry modality LUT.
  ok &= Save(pixels + "/seed_08_modality_lut",
             Pixels(0,
                    Image("MONOCHROME2", 2, 2, 1, 16, 12) +
                        "00080016=1.2.840.10008.5.1.4.1.1.2\n00080060=CT\n"
                        "00283002=4\\0\\16\n00283004=HU\n00283006=100\\200\\300\\400\n",
                    {0, 0, 1, 0, 2, 0, 3, 0}));
  std::remove(scratch.c_str());
  return ok ? 0 : 1;
}
