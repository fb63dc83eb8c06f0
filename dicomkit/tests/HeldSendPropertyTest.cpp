// Many sends from one process to slowed storescp peers, while the process
// takes signals (an interval timer's and the exit of std::system()'s
// children, both with a handler), other sends open the same files again and
// again beside hundreds of other files, and the files are rewritten as cp
// does (cut to nothing, written again at their length: wholly or from the
// middle of the pixel value on) or touched without change (chmod to the
// same mode, touch -a, setfattr, a second name given and taken): every send
// arrives as one version of its file, whole, or is refused because its file
// was rewritten while it was sent. No send fails for a signal, and no touch
// refuses one.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/dicomkit.h"
#include "dicomkit/fuzz/SendWindowsHarness.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"

namespace held_send_property {

constexpr size_t kPixelBytes = size_t{6} << 20;  // more than the loopback's buffers take
constexpr int kFiles = 4;
constexpr int kSenders = 3;
constexpr int kSendsEach = 5;
constexpr int kOtherFiles = 300;  // more records than a bounded table kept

uint64_t HashOf(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

// Pixel bytes no other file or version holds.
void Fill(char* pixels, size_t count, uint64_t seed) {
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i + 8 <= count; i += 8) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    memcpy(pixels + i, &state, 8);
  }
}

// A secondary-capture file of 8-bit frames whose pixel value is its last
// element (its last kPixelBytes bytes), explicit VR little endian.
std::string MakeFile(const std::string& path, int number) {
  DcmFileFormat format;
  DcmDataset* data = format.getDataset();
  const std::string uid = "1.2.826.0.1.3680043.2.1143.77." + std::to_string(number);
  data->putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
  data->putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
  data->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.77.0.1");
  data->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.77.0.2");
  data->putAndInsertString(DCM_Modality, "OT");
  data->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  data->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  data->putAndInsertString(DCM_NumberOfFrames, std::to_string(kPixelBytes / (512 * 512)).c_str());
  data->putAndInsertUint16(DCM_Rows, 512);
  data->putAndInsertUint16(DCM_Columns, 512);
  data->putAndInsertUint16(DCM_BitsAllocated, 8);
  data->putAndInsertUint16(DCM_BitsStored, 8);
  data->putAndInsertUint16(DCM_HighBit, 7);
  data->putAndInsertUint16(DCM_PixelRepresentation, 0);
  std::string pixels(kPixelBytes, '\0');
  Fill(&pixels[0], pixels.size(), static_cast<uint64_t>(number) << 32);
  data->putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8*>(pixels.data()), pixels.size());
  if (format.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) return std::string();
  return TestSupport::ReadFile(path);
}

// The pixel value of a stored file: its last element, OB of kPixelBytes.
std::string_view PixelValue(const std::string& stored) {
  static const char kHeader[] = "\xE0\x7F\x10\x00OB\0\0";
  if (stored.size() < kPixelBytes + 12) return std::string_view();
  const size_t at = stored.size() - kPixelBytes - 12;
  uint32_t length = 0;
  memcpy(&length, stored.data() + at + 8, 4);
  if (memcmp(stored.data() + at, kHeader, 8) != 0 || length != kPixelBytes) return std::string_view();
  return std::string_view(stored).substr(at + 12);
}

// One of the files sent, with every pixel value it ever held.
struct SharedFile {
  std::string path;
  std::mutex mutex;
  std::string bytes;               // as last written
  std::set<uint64_t> versions;     // hashes of each pixel value it held
  std::atomic<uint64_t> rewrites{0};  // odd while a rewrite is under way
};

// A storescp that runs 5 ms in every 45: a sender's writes wait on it.
class SlowedPeer {
 public:
  explicit SlowedPeer(const std::string& folder) : peer_(folder, "+xe") {
    thread_ = std::thread([this] {
      while (!stop_) {
        kill(peer_.Pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        kill(peer_.Pid(), SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~SlowedPeer() {
    stop_ = true;
    thread_.join();
    kill(peer_.Pid(), SIGCONT);
  }
  SendWindows::StoreScp& Peer() { return peer_; }

 private:
  SendWindows::StoreScp peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Nothing(int) {}

// SIGALRM every 2 ms and SIGCHLD, both with a handler that does nothing and
// no SA_RESTART, while the object lives; blocked in the threads made while
// it lives unless they take them (TakeSignals).
class Signals {
 public:
  Signals() {
    struct sigaction action {};
    action.sa_handler = Nothing;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &alarm_);
    sigaction(SIGCHLD, &action, &child_);
    sigset_t set = Set();
    pthread_sigmask(SIG_BLOCK, &set, &mask_);
    const itimerval every{{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &every, &timer_);
  }
  ~Signals() {
    const itimerval none{};
    setitimer(ITIMER_REAL, &none, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    sigaction(SIGALRM, &alarm_, nullptr);
    sigaction(SIGCHLD, &child_, nullptr);
    setitimer(ITIMER_REAL, &timer_, nullptr);
  }
  static void TakeSignals() {
    sigset_t set = Set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

 private:
  static sigset_t Set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGCHLD);
    return set;
  }
  struct sigaction alarm_ {}, child_ {};
  sigset_t mask_;
  itimerval timer_{};
};

// The lines each thread logged since it last took them.
class ThreadLog : public TestSupport::LogCapture {
 public:
  ssize_t log(ACE_Log_Record& record) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      byThread_[std::this_thread::get_id()] += record.msg_data();
    }
    return LogCapture::log(record);
  }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    text.swap(byThread_[std::this_thread::get_id()]);
    return text;
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::string> byThread_;
};

// Whether a send's log says it was refused for its file: bytes it read
// changed, the file was cut under a read (a rewrite under way), or it was
// cut or half written when it was opened.
bool RefusedForTheFile(const std::string& log) {
  for (const char* verdict : {"Failed to remap file error = Stale file handle",
                              "Failed to remap file error = Input/output error", "changed since it was opened",
                              "changed while it was read", "Failed to map DICOM File", "up to pixel data"})
    if (log.find(verdict) != std::string::npos) return true;
  return false;
}

// A log's lines that say what failed.
std::string Failures(const std::string& log) {
  std::istringstream lines(log);
  std::string failures;
  for (std::string line; std::getline(lines, line);)
    if (line.find("rror") != std::string::npos || line.find("ailed") != std::string::npos ||
        line.find("changed") != std::string::npos)
      failures += line + "\n";
  return failures;
}

struct Outcome {
  int file = 0;
  int status = 0;
  bool rewrittenMeanwhile = false;
  double seconds = 0;
  std::string log;  // what the send's thread logged while it ran
  std::string stored;
};

TEST(HeldSendProperty, EverySendArrivesAsOneVersionWholeOrIsRefusedForAChangeNeverForASignal) {
  DicomTest::ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("HELD_PROPERTY", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-held-property");
  ThreadLog log;
  std::vector<std::unique_ptr<SharedFile>> files;
  for (int i = 0; i < kFiles; ++i) {
    files.emplace_back(new SharedFile);
    SharedFile& file = *files.back();
    file.path = folder / ("sent-" + std::to_string(i) + ".dcm");
    file.bytes = MakeFile(file.path, i);
    ASSERT_FALSE(PixelValue(file.bytes).empty());
    file.versions.insert(HashOf(PixelValue(file.bytes)));
    ASSERT_TRUE(DicomTest::WrittenAnHourAgo(file.path));
  }
  std::vector<std::string> others;
  const std::string small = TestSupport::ReadFile(DicomTest::Sample("CT_small.dcm"));
  const std::string otherFolder = folder.Mkdir("other");
  for (int i = 0; i < kOtherFiles; ++i) {
    others.push_back(otherFolder + "/" + std::to_string(i) + ".dcm");
    std::ofstream(others.back(), std::ios::binary) << small;
  }
  std::vector<std::unique_ptr<SlowedPeer>> peers;
  for (int i = 0; i < kSenders; ++i) peers.emplace_back(new SlowedPeer(folder.Mkdir("peer" + std::to_string(i))));

  std::mutex outcomesMutex;
  std::vector<Outcome> outcomes;
  std::atomic<int> sending{kSenders};
  std::vector<std::thread> threads;
  {
    Signals signals;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        Signals::TakeSignals();
        for (int k = 0; k < kSendsEach; ++k) {
          Outcome outcome;
          outcome.file = (s + k) % kFiles;
          SharedFile& file = *files[static_cast<size_t>(outcome.file)];
          const uint64_t before = file.rewrites.load();
          unsigned dimseStatus = 0xFFFF;
          log.Take();
          const auto started = std::chrono::steady_clock::now();
          outcome.status = DICOMSCU::SendPart10File("127.0.0.1", peers[static_cast<size_t>(s)]->Peer().Port(),
                                                    "STORESCP", application, file.path.c_str(), dimseStatus, nullptr,
                                                    0, 0);
          const uint64_t after = file.rewrites.load();
          outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
          outcome.rewrittenMeanwhile = before != after || before % 2 != 0;
          outcome.stored = peers[static_cast<size_t>(s)]->Peer().TakeArrival();
          outcome.log = log.Take();
          std::lock_guard<std::mutex> lock(outcomesMutex);
          outcomes.push_back(std::move(outcome));
        }
        --sending;
      });
    }
    // Other sends open the same files again (and keep them open a while,
    // their first window read) between openings of hundreds of others.
    threads.emplace_back([&] {
      for (int round = 0; sending > 0; ++round) {
        for (const std::string& other : others) {
          DicomFileWindows mapping;
          uint64_t size = 0;
          DICOMSCU::mapDicomFile(other.c_str(), mapping, size);
        }
        DicomFileWindows again;
        uint64_t size = 0;
        DICOMSCU::mapDicomFile(files[static_cast<size_t>(round % kFiles)]->path.c_str(), again, size);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // Rewrites as cp does, and touches that change nothing.
    threads.emplace_back([&] {
      std::mt19937 random(170);
      for (uint64_t version = 1; sending > 0; ++version) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        SharedFile& file = *files[random() % kFiles];
        const unsigned kind = random() % 6;
        if (kind < 2) {
          std::lock_guard<std::mutex> lock(file.mutex);
          const size_t from = file.bytes.size() - (kind == 0 ? kPixelBytes : kPixelBytes / 2);
          Fill(&file.bytes[from], file.bytes.size() - from, version);
          file.versions.insert(HashOf(PixelValue(file.bytes)));
          ++file.rewrites;
          const int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          for (size_t at = 0; fd >= 0 && at < file.bytes.size();) {
            const ssize_t wrote = write(fd, file.bytes.data() + at, std::min<size_t>(128u << 10, file.bytes.size() - at));
            if (wrote <= 0) break;
            at += static_cast<size_t>(wrote);
          }
          if (fd >= 0) close(fd);
          ++file.rewrites;
          continue;
        }
        struct stat st {};
        stat(file.path.c_str(), &st);
        if (kind == 2) chmod(file.path.c_str(), st.st_mode & 07777);
        if (kind == 3) {
          const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
          utimensat(AT_FDCWD, file.path.c_str(), times, 0);
        }
        if (kind == 4) setxattr(file.path.c_str(), "user.calpeno.seen", "1", 1, 0);
        if (kind == 5) {
          const std::string second = file.path + ".link";
          link(file.path.c_str(), second.c_str());
          unlink(second.c_str());
        }
      }
    });
    // Another thread runs programs: each child's exit is a SIGCHLD.
    threads.emplace_back([&] {
      while (sending > 0) {
        if (std::system("true") != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (std::thread& thread : threads) thread.join();
  }

  int arrived = 0, refused = 0;
  for (const Outcome& outcome : outcomes) {
    SharedFile& file = *files[static_cast<size_t>(outcome.file)];
    SCOPED_TRACE(file.path);
    if (outcome.status == MC_NORMAL_COMPLETION) {
      ++arrived;
      const std::string_view pixels = PixelValue(outcome.stored);
      ASSERT_FALSE(pixels.empty()) << "sent with success, and nothing whole stored";
      EXPECT_TRUE(file.versions.count(HashOf(pixels))) << "a mix of versions arrived";
      continue;
    }
    ++refused;
    EXPECT_TRUE(outcome.stored.empty()) << "refused, and stored";
    EXPECT_TRUE(outcome.rewrittenMeanwhile && RefusedForTheFile(outcome.log))
        << "refused (" << outcome.status << ") after " << outcome.seconds
        << " s for something other than a rewrite of its file:\n"
        << Failures(outcome.log);
  }
  EXPECT_EQ(outcomes.size(), static_cast<size_t>(kSenders * kSendsEach));
  EXPECT_GT(arrived, 0);
  std::printf("%d sends arrived whole, %d refused for a rewrite\n", arrived, refused);
}

}  // namespace held_send_property
