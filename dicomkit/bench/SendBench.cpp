// Sending beside DCMTK's storescu, both to DCMTK's storescp on 127.0.0.1
// (which receives everything and stores nothing, --ignore, so the disk of the
// receiver does not count).
//
// Whole program against whole program: our sender is bench_send_program
// (beside this one), started like storescu, with the same files named on its
// command line, one association each; each is timed from its start to its
// end, so loading, setting up and reading the files count for both.
//
// Rows: one Part-10 file of 100 MB, one CT-sized file of 33.5 MB, and 1,000
// files of 512 KB on one association. Each round runs the contenders in
// turns (the first one alternating). Medians over the rounds are printed as
// MB/s with the ratio ours/storescu (to beat: 0.9), the processor time
// (user and system) of each sender as a whole process with the ratio
// ours/storescu (to beat: 1.1), and the peak growth of the resident memory
// of each sender over its first sample, sampled every 2 ms (to beat for
// ours: below 64 MiB).
//
//   bench_send [rounds]
#include <ace/Log_Msg.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/MemoryFigures.h"
#include "platform/Process.h"
#include "platform/testing/Peer.h"
#include "platform/testing/TestKit.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A secondary-capture file of `pixelBytes` bytes of 16-bit pixels.
bool MakeImage(const std::string& path, size_t pixelBytes, int number) {
  DcmFileFormat format;
  DcmDataset* data = format.getDataset();
  const std::string uid = "1.2.826.0.1.3680043.2.1143.76." + std::to_string(number);
  data->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  data->putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
  data->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.76.0.1");
  data->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.76.0.2");
  data->putAndInsertString(DCM_Modality, "OT");
  data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  const Uint16 columns = 512;
  const size_t rows = pixelBytes / (2 * columns);
  data->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(rows));
  data->putAndInsertUint16(DCM_Columns, columns);
  data->putAndInsertUint16(DCM_BitsAllocated, 16);
  data->putAndInsertUint16(DCM_BitsStored, 16);
  data->putAndInsertUint16(DCM_HighBit, 15);
  data->putAndInsertUint16(DCM_PixelRepresentation, 0);
  std::vector<Uint16> pixels(rows * columns);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>((i + number) * 2654435761u >> 9);
  data->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  return format.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
}

uint64_t FileBytes(const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const std::string& file : files) {
    struct stat info;
    if (stat(file.c_str(), &info) == 0) total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

// Samples a process's resident memory until stopped; the peak growth over
// the first sample.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid) {
    Platform::ProcessMemoryFigures figures;
    if (Platform::ReadProcessMemory(figures, pid_)) base_ = peak_ = figures.resident;
    thread_ = std::thread([this] {
      while (!stop_) {
        Platform::ProcessMemoryFigures now;
        if (Platform::ReadProcessMemory(now, pid_) && now.resident > peak_) peak_ = now.resident;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PeakSampler() { Stop(); }
  double GrowthMiB() {
    Stop();
    return base_ == 0 ? 0 : static_cast<double>(peak_ - base_) / (1 << 20);
  }

 private:
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  uint64_t base_ = 0;
  std::thread thread_;
};

// The processor time (user and system) of the children reaped so far.
double ChildrenProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
  double seconds = 0;
  double processorSeconds = 0;
  double growthMiB = 0;
  bool ok = false;
};

// One sender as a program: `argv` then the files; its time from start to end.
Result Sender(std::vector<std::string> argv, const std::vector<std::string>& files) {
  Result result;
  argv.insert(argv.end(), files.begin(), files.end());
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.output = Platform::ProcessSpec::Output::Discard;
  const double processorBefore = ChildrenProcessorSeconds();
  const auto started = Clock::now();
  Platform::Process process(spec);
  std::optional<PeakSampler> sampler;
  sampler.emplace(process.Pid());
  const Platform::ProcessResult ended = process.Finish(600000);
  result.seconds = Since(started);
  result.processorSeconds = ChildrenProcessorSeconds() - processorBefore;
  result.growthMiB = sampler->GrowthMiB();
  result.ok = ended.Succeeded();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  // DCMTK leaves Nagle's rule on unless told otherwise, and storescp's
  // responses then wait for the sender's delayed acknowledgements (tens of
  // milliseconds per object, the same for both senders): storescp and both
  // senders inherit the setting, so that the senders' own work is compared.
  setenv("TCP_NODELAY", "1", 0);
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_CRITICAL, ACE_Log_Msg::PROCESS);
  TestSupport::TempFolder folder("bench-send");
  const std::string large = folder / "large.dcm";
  const std::string many = folder.Mkdir("many");
  std::vector<std::string> manyFiles;
  const std::string ct = folder / "ct.dcm";
  if (!MakeImage(large, 100u << 20, 0)) return 1;
  if (!MakeImage(ct, 33500000, 1001)) return 1;
  for (int i = 1; i <= 1000; ++i) {
    manyFiles.push_back(many + "/f" + std::to_string(i) + ".dcm");
    if (!MakeImage(manyFiles.back(), 512u << 10, i)) return 1;
  }
  std::optional<TestSupport::Peer> scp;
  int port = 0;
  for (int attempt = 0; attempt < 5 && !scp; ++attempt) {
    port = TestSupport::LoopbackListener().Port();
    scp.emplace(std::vector<std::string>{"storescp", "--ignore", "-aet", "STORESCP", std::to_string(port)});
    if (!TestSupport::WaitUntil([&] { return TestSupport::PortAnswers(port); }, 10000)) scp.reset();
  }
  if (!scp) {
    fprintf(stderr, "storescp did not start\n");
    return 1;
  }
  const std::string self = Platform::ExecutablePath();
  const std::string program = self.substr(0, self.rfind('/') + 1) + "bench_send_program";
  const std::vector<std::string> ours = {program, "STORESCP", "127.0.0.1", std::to_string(port)};
  const std::vector<std::string> storescu = {"storescu", "-aec", "STORESCP", "127.0.0.1", std::to_string(port)};

  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::vector<double> ours, theirs, oursMiB, theirsMiB, oursCpu, theirsCpu;
  };
  Row rows[] = {{"1 file of 100 MB", {large}, {}, {}, {}, {}, {}, {}},
                {"1 file of 33.5 MB", {ct}, {}, {}, {}, {}, {}, {}},
                {"1,000 files of 512 KB", manyFiles, {}, {}, {}, {}, {}, {}}};
  bool failed = false;
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      const double megabytes = static_cast<double>(FileBytes(row.files)) / 1e6;
      for (int turn = 0; turn < 2; ++turn) {
        const bool oursNow = (turn == 0) == (round % 2 == 0);
        const Result r = Sender(oursNow ? ours : storescu, row.files);
        if (!r.ok) fprintf(stderr, "%s: %s failed in round %d\n", row.name, oursNow ? "ours" : "storescu", round + 1);
        failed = failed || !r.ok;
        (oursNow ? row.ours : row.theirs).push_back(megabytes / r.seconds);
        (oursNow ? row.oursMiB : row.theirsMiB).push_back(r.growthMiB);
        (oursNow ? row.oursCpu : row.theirsCpu).push_back(r.processorSeconds);
      }
    }
  }
  printf("%-24s %12s %14s %8s %12s %14s %8s %14s %18s\n", "row", "ours MB/s", "storescu MB/s", "ratio", "ours CPU s",
         "storescu CPU s", "ratio", "ours peak MiB", "storescu peak MiB");
  for (const Row& row : rows) {
    const double oursRate = Median(row.ours), theirs = Median(row.theirs);
    const double oursCpu = Median(row.oursCpu), theirsCpu = Median(row.theirsCpu);
    printf("%-24s %12.1f %14.1f %8.2f %12.3f %14.3f %8.2f %14.1f %18.1f\n", row.name, oursRate, theirs,
           theirs > 0 ? oursRate / theirs : 0, oursCpu, theirsCpu, theirsCpu > 0 ? oursCpu / theirsCpu : 0,
           Median(row.oursMiB), Median(row.theirsMiB));
  }
  printf("(whole programs, %d rounds, medians; peak: resident memory over the first sample after the start)%s\n",
         rounds, failed ? " -- SOME SENDS FAILED" : "");
  return failed ? 1 : 0;
}
