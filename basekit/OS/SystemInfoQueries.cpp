// SystemInfo: operating system, processor, disk, network and file queries.
#include "basekit/OS/SystemInfo.h"

#include <netdb.h>
#include <pthread.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "basekit/OS/CPUInfo.h"
#include "basekit/OS/Internals/CpuInfoFile.h"
#include "basekit/OS/Processors.h"
#include "basekit/OS/Internals/Architecture.h"
#include "platform/Log.h"
#include "platform/NetworkAdapters.h"

namespace {

using Calpeno::Internals::kArchitectureX64;
using Calpeno::Internals::kArchitectureUnknown;
using Calpeno::Internals::kArchitectureX86;
using Calpeno::Internals::NativeArchitecture;

// The processor description is built while the library loads (identification
// only: CPUID answers at once); its clock, which takes 300 ms to measure, is
// measured on first use, so loading the library costs no time. Every caller
// gets the same instance and the same figure.
struct LoadTimeCPUInfo : CPUInfo {
  // Only the child handler is registered; a fork needs nothing done before it or in the parent.
  LoadTimeCPUInfo() : CPUInfo(false) { pthread_atfork(nullptr, nullptr, &AfterFork); }
  const CPUInfo& Measured() {
    // The acquire load pairs with the release store below: a thread that reads true here also sees
    // the figures determineCpuSpeed() wrote, without taking the lock.
    if (measured.load(std::memory_order_acquire)) return *this;
    pthread_mutex_lock(&mutex);
    // Asked again under the lock, because a thread that waited here while another measured would
    // otherwise measure a second time. The lock already orders this read, so a relaxed load is
    // enough.
    if (!measured.load(std::memory_order_relaxed)) {
      determineCpuSpeed();
      // Set after the measurement, not before it: callers on the path without the lock trust the
      // figures as soon as they see true.
      measured.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&mutex);
    return *this;
  }
  // A child forked while another thread measured has no such thread: it
  // starts with the lock free and measures for itself when it asks.
  static void AfterFork();
  std::atomic<bool> measured{false};
  // A plain pthread mutex, because AfterFork() starts it afresh with pthread_mutex_init, which
  // std::mutex offers no way to do.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

// A static inside the function is built on the first call, so an initializer of another source
// file that asks before buildAtLoad has run still gets a finished object.
LoadTimeCPUInfo& Processor() {
  static LoadTimeCPUInfo info;
  return info;
}

// Defined down here because it needs Processor(). It resets the lock alone: when the parent had
// already measured, the child inherits the flag and the figures and does not measure again.
void LoadTimeCPUInfo::AfterFork() { pthread_mutex_init(&Processor().mutex, nullptr); }

struct BuildAtLoad {
  BuildAtLoad() { Processor(); }
} buildAtLoad;

// Caps instead of cutting off the high bits: 0x10000 passes unchanged, while 0x7FFFFFFFEFFF
// becomes 0xFFFFFFFF, where a bare cast would give 0xFFFFEFFF.
uint32_t SaturatedU32(uint64_t value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

// The first call blocks for the length of the clock measurement, whatever the caller wants to
// know; callers arriving meanwhile wait on the lock, and later ones return at once.
const CPUInfo& SystemInfo::GetCPUInfo() { return Processor().Measured(); }

// On failure the four outputs keep what the caller put in them, so callers must initialize them.
// ProcessorInfo depends on this: its major stays 0 and so marks a missing record.
void SystemInfo::OSVersion(unsigned& major, unsigned& minor, unsigned& build,
                           ACE_CString& servicePack) {
  const OSVersionInfoEx& record = OSInfo::GetOSInfoEx();
  // Version 0.0 stands for no record. No system call has failed at this point, so errno is set by
  // hand to give %m in the log something to print.
  if (record.majorVersion == 0 && record.minorVersion == 0) {
    errno = ENODATA;
    CALPENO_LOG_ID(2502, LM_ERROR, "SystemInfo::OSVersion: Unable to get OS Version. OS Error: %m.\n");
    return;
  }
  major = record.majorVersion;
  minor = record.minorVersion;
  build = record.buildNumber;
  servicePack = record.servicePack.empty() ? "No Service Pack" : record.servicePack.c_str();
}

// A number without a case, 0 included, keeps the "undefined" text, and the architecture suffix is
// added to that as well: 48 with x64 gives "Professional, 64-bit", 0 with x86 gives "OS Type is
// undefined, 32-bit". An unknown architecture adds no suffix.
ACE_CString SystemInfo::EditionText(uint32_t productType, int architecture) {
  const char* text = "OS Type is undefined";
  switch (productType) {
    case 1: text = "Ultimate Edition"; break;
    case 2: text = "Home Basic Edition"; break;
    case 3: text = "Home Premium Edition"; break;
    case 4: text = "Zarezedidi Edition"; break;
    case 6: text = "Business Edition"; break;
    case 7: text = "Standard Edition"; break;
    case 8: text = "Datacenter Edition"; break;
    case 9: text = "Small Business Server"; break;
    case 10: text = "Zarezedidi Edition"; break;
    case 11: text = "Starter Edition"; break;
    case 12: text = "Datacenter Edition (core installation)"; break;
    case 13: text = "Standard Edition (core installation)"; break;
    case 14: text = "Zarezedidi Edition (core installation)"; break;
    case 15: text = "Zarezedidi Edition for Itanium-based Systems"; break;
    case 17: text = "Web Server Edition"; break;
    case 18: text = "Cluster Server Edition"; break;
    case 25: text = "Small Business Server Premium Edition"; break;
    case 48: text = "Professional"; break;
    default: break;
  }
  ACE_CString edition(text);
  if (architecture == kArchitectureX64)
    edition += ", 64-bit";
  else if (architecture == kArchitectureX86)
    edition += ", 32-bit";
  return edition;
}

// Works from its arguments alone, so a name can be composed for any record, not just that of the
// running host. The Windows names end in a space because an edition text may follow.
void SystemInfo::ComposeOSName(const OSVersionInfoEx& record, uint32_t productType,
                               int architecture, ACE_CString& name) {
  const uint32_t major = record.majorVersion;
  const uint32_t minor = record.minorVersion;
  const bool workstation = record.productType == OSInfo::PRODUCT_WORKSTATION;
  if (major == 0 && minor == 0) {
    name = "Not able to retrieve OS Name ";
    return;
  }
  switch (record.platformId) {
    case OSInfo::PLATFORM_WIN32S:
      name = "Microsoft Win32s ";
      return;
    case OSInfo::PLATFORM_WIN32_WINDOWS:
      // Up to and including 4.0 is Windows 95, anything later on this platform Windows 98: 4.0
      // gives the first, 4.10 the second.
      name = (major < 4 || (major == 4 && minor == 0)) ? "Microsoft Windows 95 "
                                                        : "Microsoft Windows 98 ";
      return;
    case OSInfo::PLATFORM_WIN32_NT:
      if (major <= 4) {
        name = "Microsoft Windows NT ";
      } else if (major == 5 && minor == 0) {
        name = "Microsoft Windows 2000 ";
      } else if (major == 5 && minor == 1) {
        name = "Microsoft Windows XP ";
      } else if (major == 6) {
        if (minor == 0) name = workstation ? "Windows Vista " : "Windows Server 2008 ";
        if (minor == 1) name = workstation ? "Windows 7 " : "Windows Server 2008 R2 ";
        // Appended to the name chosen just above: 6.1 on a workstation with product type 48 and
        // x64 reads "Windows 7 Professional, 64-bit".
        name += EditionText(productType, architecture);
      }
      return;
    case OSInfo::PLATFORM_LINUX: {
      // The kernel name stands in for a missing distribution, so the text does not begin with a
      // blank. With distribution "Debian", kernel "Linux", release "6.1.0" and x64 the result is
      // "Debian Linux 6.1.0, 64-bit".
      ACE_CString text(record.distribution.empty() ? record.kernelName.c_str()
                                                   : record.distribution.c_str());
      text += " ";
      text += record.kernelName.c_str();
      text += " ";
      text += record.kernelRelease.c_str();
      if (architecture == kArchitectureX64)
        text += ", 64-bit";
      else if (architecture == kArchitectureX86)
        text += ", 32-bit";
      name = text;
      return;
    }
    default:
      return;
  }
}

void SystemInfo::OSName(ACE_CString& name) {
  // Linux has no product editions; the edition text is only asked of
  // Windows records a host may have put in place.
  ComposeOSName(OSInfo::GetOSInfoEx(), 0, NativeArchitecture(), name);
}

ACE_CString SystemInfo::ProcessorNameFromCpuInfo(const char* path) {
  std::string text = Calpeno::Internals::CpuInfoField(path, "model name");
  if (text.empty()) return ACE_CString("Unknown Processor");
  // The cut comes before the blanks are squeezed, so a long text with runs of blanks can end up
  // shorter than 255 characters.
  if (text.size() > 255) text.resize(255);
  std::string squeezed;
  for (char c : text) {
    // Drops a blank when the last character kept is one too, so "Xeon   CPU" becomes "Xeon CPU". A
    // leading run shrinks to one blank and is not removed entirely.
    if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
    squeezed += c;
  }
  return ACE_CString(squeezed.c_str());
}

ACE_CString SystemInfo::ProcessorNameFromRegistry() {
  return ProcessorNameFromCpuInfo("/proc/cpuinfo");
}

void SystemInfo::ProcessorInfo(unsigned& processors, unsigned& minimumAddress,
                               unsigned& maximumAddress, ACE_CString& name) {
  unsigned major = 0, minor = 0, build = 0;
  ACE_CString servicePack;
  // Called for major alone; the other three values are not used afterwards. Without a record it
  // logs an error and leaves major at 0, which selects the first branch below.
  OSVersion(major, minor, build, servicePack);
  const OSVersionInfoEx& record = OSInfo::GetOSInfoEx();
  const int architecture = NativeArchitecture();
  // A Linux record, or none at all, names the processor as the system
  // records it; old Windows records go by architecture and level.
  if (record.platformId == OSInfo::PLATFORM_LINUX || major == 0 || major >= 5) {
    name = ProcessorNameFromRegistry();
  } else if (architecture == kArchitectureUnknown) {
    name = "Process Architecture Unknown";
  } else if (architecture == kArchitectureX86) {
    // Asking for the family goes through GetCPUInfo(), so this branch may have to wait for the
    // clock measurement.
    switch (GetCPUInfo().getFamily()) {
      case 3: name = "Intel 80386"; break;
      case 4: name = "Intel 80486"; break;
      case 5: name = "Pentium"; break;
      case 6: name = "Pentium Pro or Pentium 2 or more powerful"; break;
      default: name = "Undocumented Processor"; break;
    }
  }
  processors = static_cast<unsigned>(Calpeno::NumberOfProcessors());
  // 64 KiB is the answer when the kernel's setting cannot be read or is 0; a positive setting
  // replaces it, so 4096 in the file yields 4096.
  uint64_t lowest = 0x10000;
  std::ifstream minAddress("/proc/sys/vm/mmap_min_addr");
  unsigned long long value = 0;
  if (minAddress >> value && value > 0) lowest = value;
  minimumAddress = SaturatedU32(lowest);
  // The top of the user address space of a 64-bit process lies far above
  // 32 bits.
  maximumAddress = SaturatedU32(sizeof(void*) == 8 ? 0x7FFFFFFFEFFFull : 0xBFFFFFFFull);
}

unsigned long SystemInfo::GetCPUSpeed() {
  // Starts at 0, so the result is defined even if the call stores nothing.
  unsigned long speed = 0;
  GetCPUInfo().getCpuSpeed(&speed);
  return speed;
}

// Bit 23 is the MMX flag among the CPUID feature bits.
bool SystemInfo::IsMMXProcessor() { return GetCPUInfo().getStats().getFeature(1u << 23); }

void SystemInfo::DiskInfo(const char* directory, uint64_t& total, uint64_t& freeToCaller) {
  struct statvfs fs {};
  // The null test must come first, since statvfs needs a path. It also means no call has set
  // errno, which is why the next line does. On failure total and freeToCaller stay as they were.
  if (!directory || statvfs(directory, &fs) != 0) {
    if (!directory) errno = EINVAL;
    CALPENO_LOG_ID(2500, LM_ERROR, "SystemInfo::DiskInfo: GetDiskFreeSpaceEx() failed. OS Error: %m");
    return;
  }
  // f_blocks and f_bavail count in units of f_frsize; f_bsize serves when a file system reports no
  // fragment size.
  const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  // Widened before multiplying so large disks do not overflow: 2,000,000 blocks of 4096 bytes are
  // 8,192,000,000 bytes, more than 32 bits hold.
  total = uint64_t(fs.f_blocks) * unit;
  // f_bavail leaves out the blocks reserved for privileged users, so this can be less than all the
  // free space.
  freeToCaller = uint64_t(fs.f_bavail) * unit;
}

ACE_CString SystemInfo::IPAddress() { return ACE_CString(Platform::HostIPv4Address().c_str()); }

ACE_CString SystemInfo::ApplicationVersion(const char* path) {
  // There are no version resources here: a missing file reports why it is
  // missing, an existing one that it holds no version information.
  struct stat st {};
  // A failed stat keeps its own errno for the log; a null path is reported like an existing file,
  // with ENODATA.
  if (!path || stat(path, &st) == 0) errno = ENODATA;
  CALPENO_LOG_ID(2504, LM_ERROR,
                 "SystemInfo::ApplicationVersion: Unable to get file version info size. OS Error: %m\n");
  return ACE_CString();
}
