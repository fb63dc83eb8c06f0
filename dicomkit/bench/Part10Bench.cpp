// Part-10 files rebuilt from stored headers beside DCMTK's dcmconv rewriting
// an equivalent file (explicit VR little endian, +te).
//
// Contenders, in turns within each round (the first alternating):
//   ours, single-frame  writePart10File (handle form): one 2048 x 2048 16-bit
//                       image (8 MiB) from its stored header and pixel bytes;
//   ours, multi-frame   writeMFPart10FileFirstFrame and InsertFrame: 16
//                       frames of 512 x 512 16-bit (8 MiB);
//   dcmconv             one run per file on the same two images as files.
// Medians over the rounds are printed in MB/s of file written, with the
// ratio ours/dcmconv (above 1: we are faster). dcmconv includes its process
// start and reads its input; ours starts from bytes in memory.
//
//   bench_part10 [rounds]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "basekit/iostreams/OutputZMemStream.h"
#include "dicomkit/DICOMSCU.h"
#include "dicomkit/dicomkit.h"
#include "platform/Process.h"
#include "platform/testing/TestKit.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

// Sorts its own copy, so the caller's list keeps its order. With an even count it takes the upper
// of the two middle values: 90, 100, 110, 120 gives 110. An empty list, left when every run of a
// contender failed, gives 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool Run(const std::vector<std::string>& argv) {
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.output = Platform::ProcessSpec::Output::Discard;
  spec.timeoutMs = 120000;
  return Platform::RunProgram(spec).Succeeded();
}

// A file that cannot be opened comes back as an empty vector, not as an error.
std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// MB here means 1e6 bytes, so 8 MiB of pixels alone count as about 8.39; a file that cannot be
// examined counts as 0.
double FileMB(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) / 1e6 : 0;
}

struct Image {
  std::string header;  // the file without pixel data
  std::string whole;   // the file with them
  // The bytes of the header file after OutputZMemStream, the form in which Ours hands the header
  // to the writers.
  std::vector<unsigned char> stored;
  // All frames back to back, two bytes a pixel.
  std::vector<unsigned char> pixels;
  int frames;
};

// Makes the two files of an image with dump2dcm.
bool Make(const std::string& folder, const char* name, int rows, int columns, int frames, Image& image) {
  image.frames = frames;
  // Both images come to 8,388,608 bytes (2048 x 2048 x 2, and 512 x 512 x 2 x 16), so their rates
  // compare. The cast comes first so that the whole product is computed in size_t.
  image.pixels.resize(static_cast<size_t>(rows) * columns * 2 * frames);
  // The first term repeats every 256 bytes and the second shifts the pattern by one every 4096:
  // byte 1 is 31, byte 4096 is 1.
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<unsigned char>(i * 31 + i / 4096);
  const std::string base = folder + "/" + name, raw = base + ".raw";
  // The temporary stream is closed at the end of this statement, so the raw file is complete
  // before dump2dcm reads it.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  char attributes[512];
  // The text takes about 340 of the 512 bytes; snprintf would cut a longer one without an error,
  // so enlarge the buffer when adding many attributes.
  snprintf(attributes, sizeof attributes,
           "(0002,0010) UI [1.2.840.10008.1.2.1]\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7.3]\n"
           "(0008,0018) UI [1.2.3.4.5.6]\n(0020,000d) UI [1.2.3.4]\n(0020,000e) UI [1.2.3.4.5]\n"
           "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [%d]\n(0028,0010) US %d\n"
           "(0028,0011) US %d\n(0028,0100) US 16\n(0028,0101) US 16\n(0028,0102) US 15\n(0028,0103) US 0\n",
           frames, rows, columns);
  image.header = base + "-head.dcm";
  image.whole = base + ".dcm";
  std::ofstream(base + "-head.dump") << attributes;
  std::ofstream(base + ".dump") << attributes << "(7fe0,0010) OW =" << raw << "\n";
  if (!Run({"dump2dcm", "-q", "+te", base + "-head.dump", image.header}) ||
      !Run({"dump2dcm", "-q", "+te", base + ".dump", image.whole}))
    return false;
  const std::vector<unsigned char> header = ReadAll(image.header);
  OutputZMemStream out(1024, 0, nullptr, 6);
  out.WriteBytes(header.data(), static_cast<unsigned long>(header.size()));
  // The order matters: flush first, then copy the bytes out, and close only after that.
  out.Flush();
  image.stored.assign(out.Data(), out.Data() + out.CurPos());
  out.Close();
  return true;
}

// Describes the image to the writers. The UIDs must stay the same as those in the attributes Make
// dumps, as must the frame count.
void Study(StudyDoc::XmlStudy& study, int frames) {
  Calpeno::auto_ptr<StudyDoc::XmlSeries> series(new StudyDoc::XmlSeries());
  Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(*series));
  series->addImage("1.2.3.4.5.6", image);
  study.addSeries("1.2.3.4.5", series);
  study.addSingletonTag("00280008", std::to_string(frames).c_str(), true);
}

bool Ours(int application, const Image& image, const std::string& out) {
  // All contenders write to the same path; truncating keeps the bytes of a longer earlier file out
  // of the size FileMB reads.
  const int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  StudyDoc::XmlStudy study;
  Study(study, image.frames);
  std::string error;
  int status;
  if (image.frames == 1) {
    status = DICOMSCU::writePart10File(application, fd, study, image.stored.data(),
                                       static_cast<uint32_t>(image.stored.size()), image.pixels.data(),
                                       image.pixels.size(), error, false);
  } else {
    // For the 16-frame image this is 524,288 bytes, so frame k starts at k times that.
    const size_t frame = image.pixels.size() / static_cast<size_t>(image.frames);
    DICOMSCU::MFHeader state;
    bool trailing = false;
    status = DICOMSCU::writeMFPart10FileFirstFrame(application, fd, study, state, image.stored.data(),
                                                   static_cast<uint32_t>(image.stored.size()), image.pixels.data(),
                                                   frame, error, trailing, false);
    // Frame 0 is already written, so this starts at 1. The same state goes from the first call
    // through every insertion, and the first status other than 1 ends the loop and fails the run.
    for (int k = 1; status == 1 && k < image.frames; ++k)
      status = DICOMSCU::writeMFPart10FileInsertFrame(application, fd, study, image.pixels.data() + k * frame, frame,
                                                      state, error);
  }
  close(fd);
  return status == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 7;
  TestSupport::TempFolder folder("bench-part10");
  dicomkit* library = dicomkit::instance();
  const int application = library ? library->RegisterAETitle("BENCH", false) : -1;
  Image single, multi;
  if (application < 0 || !Make(folder.path(), "single", 2048, 2048, 1, single) ||
      !Make(folder.path(), "multi", 512, 512, 16, multi)) {
    fprintf(stderr, "set-up failed\n");
    return 1;
  }
  // The order carries meaning: even entries are ours, odd ones dcmconv, and the first two use the
  // single-frame image. The tests on contender below rely on it.
  const char* names[] = {"ours, single-frame", "dcmconv, single-frame", "ours, multi-frame", "dcmconv, multi-frame"};
  std::vector<double> rates[4];
  const std::string out = folder.path() + "/out.dcm";
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 4; ++turn) {
      // Round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3, 0, so no contender keeps the same place.
      const int contender = (turn + round) % 4;
      const Image& image = contender < 2 ? single : multi;
      const Clock::time_point started = Clock::now();
      const bool done = contender % 2 == 0 ? Ours(application, image, out) : Run({"dcmconv", "+te", image.whole, out});
      // Taken before the file size is looked up, so only the contender's own work is timed.
      const double seconds = Since(started);
      if (!done) {
        printf("round %d: %s failed\n", round, names[contender]);
        // A failed run adds no rate; the median then covers the remaining rounds.
        continue;
      }
      rates[contender].push_back(FileMB(out) / seconds);
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("%d rounds, load average %.1f %.1f %.1f\n", rounds, load[0], load[1], load[2]);
  for (int contender = 0; contender < 4; ++contender) {
    const double rate = Median(rates[contender]);
    // Setting the lowest bit picks the dcmconv entry of the same image: 0 and 1 give 1, 2 and 3
    // give 3. A dcmconv row is thus compared with itself and shows 1.00, or 0 when it has no
    // rates.
    const double peer = Median(rates[contender | 1]);
    printf("  %-24s %9.1f MB/s   ours/dcmconv %6.2f\n", names[contender], rate, peer > 0 ? rate / peer : 0);
  }
  return 0;
}
