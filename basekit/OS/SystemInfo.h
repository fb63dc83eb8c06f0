// SystemInfo: the description of this machine: its memory figures, the
// operating system's name and version, the processor, free disk space, the
// network address, display adapters and file versions. Every call reads the
// system anew (except the version record of OSInfo and the processor
// description, see GetCPUInfo) and nothing here throws: failures are logged
// and leave the outputs as the operation says.
//
// Kilobyte figures are byte counts shifted right by 10 and kept in 32 bits:
// a figure too large for 32 bits is clamped to 0xFFFFFFFF, never wrapped.
// Physical memory is the smaller of /proc/meminfo and the control-group limit of
// this process; virtual memory is this process's address space (its rlimit
// when one is set); the page file is physical memory plus swap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ace/SString.h>

#include "basekit/BasekitExport.h"
#include "basekit/OS/OSInfo.h"
#include "platform/Displays.h"

namespace Platform {
class PreparedMemoryFigures;
}

class CPUInfo;

class BASEKIT_EXPORT SystemInfo {
 public:
  struct SYSTEMINFOSTRUCT {
    uint32_t totalPhysicalKB;
    uint32_t availablePhysicalKB;
    uint32_t memoryLoad;  // percent of physical memory in use
    uint32_t totalVirtualKB;
    uint32_t availableVirtualKB;
    uint32_t totalPageFileKB;
    uint32_t availablePageFileKB;
  };

  // One display adapter and its current settings.
  struct DISPLAY_STRUCT {
    char adapterText[128];  // the adapter's description, NUL-terminated
    Platform::DisplayMode displayMode;
  };

  // Byte figures of the machine as the system reports them, before they are
  // reduced to kilobytes.
  struct MemoryStatus {
    uint64_t totalPhysical = 0;
    uint64_t availablePhysical = 0;
    uint64_t totalVirtual = 0;
    uint64_t availableVirtual = 0;
    uint64_t totalPageFile = 0;
    uint64_t availablePageFile = 0;
  };

  SystemInfo();

  void SetMachineName(const std::string& name) { machineName = name; }
  const std::string& MachineName() const { return machineName; }

  void SystemMemoryInfoEx(uint32_t& totalPhysicalKB, uint32_t& availablePhysicalKB,
                          uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                          uint32_t& availableVirtualKB, uint32_t& totalPageFileKB,
                          uint32_t& availablePageFileKB);
  void SystemMemoryInfoEx(SYSTEMINFOSTRUCT* info);
  void SystemMemoryInfo(uint32_t& totalPhysicalKB, uint32_t& availablePhysicalKB,
                        uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                        uint32_t& availableVirtualKB);
  uint32_t AvailableVirtualMemoryKB();

  // Working set (resident memory) and page-file usage (private memory,
  // resident or swapped) of this process, in bytes. False, with both 0,
  // when the process status cannot be read.
  bool GetCurrentMemoryUsage(unsigned long& workingSet, unsigned long& pageFileUsage);

  void LogMemoryStatus();

  // --- Operating system ---
  // The version of the OSInfo record; with a zeroed record (OSInfo::Init not
  // run) logs the failure and leaves every output untouched. An empty
  // service-pack text reads "No Service Pack".
  void OSVersion(unsigned& major, unsigned& minor, unsigned& build, ACE_CString& servicePack);
  // The system's name from the OSInfo record. On Linux: the distribution's
  // pretty name, the kernel's name and release and the word size, such as
  // "Debian GNU/Linux 12 (bookworm) Linux 6.1.0-18-amd64, 64-bit".
  void OSName(ACE_CString& name);

  // --- Processor ---
  // Processor count, lowest and highest application address (32-bit,
  // saturated) and the processor's name.
  void ProcessorInfo(unsigned& processors, unsigned& minimumAddress, unsigned& maximumAddress,
                     ACE_CString& name);
  // The processor name the system records ("model name" of /proc/cpuinfo),
  // runs of blanks cut to one; "Unknown Processor" when there is none.
  ACE_CString ProcessorNameFromRegistry();
  // The measured clock rate of the load-time processor description, in MHz
  // (0 when unknown), and its MMX flag.
  unsigned long GetCPUSpeed();
  bool IsMMXProcessor();
  // The processor description built while the library loaded; its clock is
  // measured on the first call (which takes about 300 ms), so loading costs
  // nothing. Every call answers the same instance.
  static const CPUInfo& GetCPUInfo();

  // --- Browser, disk, network, files ---
  // The version of the system's Internet Explorer: this system has none, so
  // the answer is false with all three 0 unless a host has recorded one in
  // the registry store (HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Internet
  // Explorer, values "Version" and "Build"; asked when the OSInfo record's
  // major version is above 4).
  bool IEVersion(unsigned& major, unsigned& minor, unsigned& build);
  // Size of the file system holding directory and the bytes free to this
  // user; on failure logs and leaves both untouched.
  void DiskInfo(const char* directory, uint64_t& total, uint64_t& freeToCaller);
  // The first IPv4 address of this machine's host name, dotted (a loopback
  // answer replaced by an adapter's address, see Platform::HostIPv4Address);
  // empty when it cannot be found.
  ACE_CString IPAddress();
  // A program's product version. Programs on this system carry no version
  // resource, so the answer is an empty text after logging why.
  ACE_CString ApplicationVersion(const char* path);
  // Whether the registry store records the .NET 1.1 framework; asked once per
  // process, the answer is kept.
  bool IsDotNet1_1FrameworkInstalled();

  // --- Displays ---
  // Appends one record per display adapter whose current settings can be
  // read (platform/Displays.h: X is loaded at call time; none without X).
  // The records are made with new; the caller owns and deletes them.
  void RetrieveDisplayInformation(std::vector<DISPLAY_STRUCT*>& displays);
  // The same over a given layout.
  static void RetrieveDisplayInformation(const Platform::DisplayLayout& layout,
                                         std::vector<DISPLAY_STRUCT*>& displays);

  // The pieces of the queries above, exposed so that their rules can be
  // checked against fixed inputs.
  // The name rules over a version record, the product type of the system's
  // edition and the native processor architecture (0 x86, 9 x64). Rows that
  // give no text leave name as it was.
  static void ComposeOSName(const OSVersionInfoEx& record, uint32_t productType, int architecture,
                            ACE_CString& name);
  // The edition text of a Windows Vista or newer record.
  static ACE_CString EditionText(uint32_t productType, int architecture);
  // ProcessorNameFromRegistry over a cpuinfo-style file.
  static ACE_CString ProcessorNameFromCpuInfo(const char* path);

  // The pieces of the queries above, exposed so that their rules can be
  // checked against fixed inputs.
  // Reads the machine's figures; false when /proc/meminfo cannot be read.
  static bool ReadMemoryStatus(MemoryStatus& status);
  // The same through the control-group files that `prepared` found ahead of
  // time: nothing allocated, locked or logged, so a signal handler may call
  // it.
  static bool ReadMemoryStatus(MemoryStatus& status, const Platform::PreparedMemoryFigures& prepared);
  // SystemMemoryInfo's five figures, read as the one above (signal-safe).
  static void SystemMemoryInfo(const Platform::PreparedMemoryFigures& prepared, uint32_t& totalPhysicalKB,
                               uint32_t& availablePhysicalKB, uint32_t& memoryLoad, uint32_t& totalVirtualKB,
                               uint32_t& availableVirtualKB);
  // GetCurrentMemoryUsage with nothing allocated, locked or logged
  // (signal-safe).
  static bool ReadOwnMemoryUsage(unsigned long& workingSet, unsigned long& pageFileUsage);
  // Turns byte figures into the seven kilobyte fields. `basic` stands for the
  // older, coarser query: when the extended total virtual memory lies above
  // 2 GiB and at most 3 GiB, the basic query's total is taken instead.
  static SYSTEMINFOSTRUCT ComposeFigures(const MemoryStatus& extended, const MemoryStatus& basic);
  // Reads working set and private usage from a /proc/<pid>/status file
  // (null: this process's own).
  static bool ReadProcessUsage(const char* statusPath, unsigned long& workingSet,
                               unsigned long& pageFileUsage);

 private:
  std::string machineName;
};
