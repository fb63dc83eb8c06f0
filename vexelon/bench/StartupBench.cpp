// Start-up of a program that only decodes images, beside DCMTK's
// `dcmdump --version` (a program that starts DCMTK's DICOM library and
// exits): both whole processes, taking turns within each round (the order
// alternating from round to round), median wall time of the rounds and the
// ratio ours / dcmdump. The probe decodes a small coded image (256 x 256,
// 12 bits) so that the decode path is loaded and run, not only linked.
// Also printed: how many shared objects each program loads, and which of
// the probe's belong to an XML parser, HTTP or TLS library, or ICU (none
// of these is needed to decode).
//
//   bench_startup [rounds]        (default 21)
//   bench_startup --coded FILE    writes the probe's coded image to FILE and
//                                 exits, for timing the probe with another
//                                 tool (farm-bench ... -- vexelon_decode_probe FILE)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"

namespace {

// A smooth 12-bit image with some texture, coded with two wavelet levels.
std::vector<uint8_t> CodedImage() {
  const int rows = 256, cols = 256;
  DynamicEncodeMgr encoder(rows, cols, 1);
  encoder.SetiFormat(CommonCodecMgr::MONOCHROME);
  const ptrdiff_t bufCols = encoder.GetBufCols();
  int32_t* samples = reinterpret_cast<int32_t*>(encoder.GetpCanonicalData());
  uint32_t noise = 12345;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      noise = noise * 1103515245u + 12345u;
      samples[r * bufCols + c] = (r * 7 + c * 5 + static_cast<int>((noise >> 16) & 63)) & 4095;
    }
  encoder.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* data = encoder.GetProcessedDataToStore(length);
  return std::vector<uint8_t>(data, data + length);
}

Platform::ProcessSpec Spec(const std::vector<std::string>& argv) {
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.timeoutMs = 10000;
  spec.outputLimit = 1 << 20;
  return spec;
}

// Wall milliseconds of one run; negative when the program failed.
double RunMilliseconds(const std::vector<std::string>& argv) {
  const Platform::ProcessSpec spec = Spec(argv);
  const auto start = std::chrono::steady_clock::now();
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!result.Succeeded()) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), result.Status(), result.output.c_str());
    return -1;
  }
  return ms;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The shared objects that ldd lists for a program (the vDSO left out).
size_t LddCount(const std::string& program) {
  size_t count = 0;
  for (const std::string& line : Lines(Platform::RunProgram(Spec({"/usr/bin/ldd", program})).output))
    if (line.find("linux-vdso") == std::string::npos) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--coded") == 0) {
    const std::vector<uint8_t> coded = CodedImage();
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(coded.data()), coded.size());
    return out.flush() ? 0 : 1;
  }
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
  char path[] = "/tmp/bench_startup-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  const std::unique_ptr<char, void (*)(char*)> removeFile(path, [](char* p) { unlink(p); });
  {
    const std::vector<uint8_t> coded = CodedImage();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(coded.data()), coded.size());
  }
  const std::string dcmdump = "/usr/bin/dcmdump";
  const std::vector<std::string> ours = {CALPENO_DECODE_PROBE, path};
  const std::vector<std::string> peer = {dcmdump, "--version"};

  // What the probe loads, read from its own link map after its decode.
  const Platform::ProcessResult listing = Platform::RunProgram(Spec({CALPENO_DECODE_PROBE, "--libraries", path}));
  if (!listing.Succeeded()) {
    std::fprintf(stderr, "the probe failed (%d): %s\n", listing.Status(), listing.output.c_str());
    return 1;
  }
  std::vector<std::string> loaded;
  for (const std::string& object : Lines(listing.output))
    if (object.find("linux-vdso") == std::string::npos) loaded.push_back(object);
  std::string unwanted;
  for (const std::string& object : loaded)
    for (const char* name : {"libxerces", "libxml2", "libcurl", "libgnutls", "libssl", "libcrypto", "libicu"})
      if (object.find(name) != std::string::npos) unwanted += " " + object.substr(object.rfind('/') + 1);

  for (int warm = 0; warm < 2; ++warm)
    if (RunMilliseconds(ours) < 0 || RunMilliseconds(peer) < 0) return 1;
  std::vector<double> ourTimes, peerTimes, ratios;
  for (int round = 0; round < rounds; ++round) {
    double a, b;
    if (round % 2) {
      b = RunMilliseconds(peer);
      a = RunMilliseconds(ours);
    } else {
      a = RunMilliseconds(ours);
      b = RunMilliseconds(peer);
    }
    if (a < 0 || b < 0) return 1;
    ourTimes.push_back(a);
    peerTimes.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf("start-up, median of %d rounds (the two taking turns)\n", rounds);
  std::printf("%-36s %10s %10s %8s\n", "program", "ms to exit", "objects", "ratio");
  std::printf("%-36s %10.1f %10zu %8.2f\n", "decode-only probe (Vexelon)", Median(ourTimes), loaded.size(),
              Median(ratios));
  std::printf("%-36s %10.1f %10zu %8s\n", "dcmdump --version (DCMTK)", Median(peerTimes), LddCount(dcmdump),
              "1.00");
  std::printf("XML parser, HTTP, TLS or ICU libraries loaded by the probe:%s\n",
              unwanted.empty() ? " none" : unwanted.c_str());
  return 0;
}
