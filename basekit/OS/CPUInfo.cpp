/*
 * Collects the processor's CPUID answers into stats and times its clock against the monotonic
 * clock. determineCpuInfo counts the processors and runs determineCpuStats, which asks leaf 0
 * first and then the leaves its answers allow; the steps store their registers in stats, where
 * later steps read them. determineCpuSpeed needs the family found there, so it runs second. It
 * tries three sources in turn until one gives a rate other than 0.
 */
#include "basekit/OS/CPUInfo.h"

#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define CALPENO_HAS_CPUID 1
#else
#define CALPENO_HAS_CPUID 0
#endif

#include "basekit/OS/Internals/Architecture.h"
#include "basekit/OS/Internals/CpuInfoFile.h"
#include "basekit/OS/Processors.h"

const char* const CPUStats::VENDOR_INTEL_STR = "GenuineIntel";
const char* const CPUStats::VENDOR_AMD_STR = "AuthenticAMD";
const char* const CPUStats::VENDOR_CYRIX_STR = "CyrixInstead";
const char* const CPUStats::VENDOR_CENTAUR_STR = "CentaurHauls";
const char* const CPUStats::VENDOR_TM_STR = "GenuineTMx86";

// Needs an exact match of the stored vendor text; "Unknown", kept when leaf 0 gave nothing,
// matches none of them.
CPUStats::e_CPUVENDORS CPUStats::getVendor() const {
  if (vendorId == VENDOR_INTEL_STR) return VENDOR_INTEL;
  if (vendorId == VENDOR_AMD_STR) return VENDOR_AMD;
  if (vendorId == VENDOR_CYRIX_STR) return VENDOR_CYRIX;
  if (vendorId == VENDOR_CENTAUR_STR) return VENDOR_CENTAUR;
  if (vendorId == VENDOR_TM_STR) return VENDOR_TM;
  return VENDOR_UNKNOWN;
}

namespace {

using Calpeno::Internals::NativeArchitecture;

// Appends the bytes of a register, lowest first.
void AppendBytes(std::string& text, uint32_t reg) {
  // 0x756E6547 gives the bytes 47 65 6E 75 in hex, which is "Genu".
  for (int i = 0; i < 4; ++i) text += static_cast<char>((reg >> (8 * i)) & 0xFF);
}

uint64_t MonotonicNanoseconds(bool* ok = nullptr) {
  timespec ts{};
  const bool good = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
  if (ok) *ok = good;
  return good ? uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec) : 0;
}

// Raises the calling thread's scheduling priority for the length of a clock
// measurement and puts it back afterwards. Without the right to raise it the
// measurement simply runs at the current priority.
class RaisedPriority {
 public:
  RaisedPriority() {
    // -1 is also a valid priority, so only errno, cleared first, tells a failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if (current == -1 && errno != 0) return;
    saved_ = current;
    // Lower numbers mean higher priority: 0 is moved to -10, while -15 is left alone so that it is
    // not lowered.
    if (current > kHighPriority && setpriority(PRIO_PROCESS, 0, kHighPriority) == 0) raised_ = true;
  }
  ~RaisedPriority() {
    if (raised_) setpriority(PRIO_PROCESS, 0, saved_);
  }
  RaisedPriority(const RaisedPriority&) = delete;
  RaisedPriority& operator=(const RaisedPriority&) = delete;

 private:
  static constexpr int kHighPriority = -10;
  int saved_ = 0;
  bool raised_ = false;
};

}  // namespace

CPUInfo::CPUInfo(bool measureSpeed) : cpuSpeed("Unknown"), numProcessors("0") {
  // Virtual calls made from this constructor reach CPUInfo's own steps; replacements in a derived
  // class take effect only when the steps are called again later.
  determineCpuInfo();
  if (measureSpeed) determineCpuSpeed();
}

CPUInfo::~CPUInfo() = default;

void CPUInfo::getCpuSpeed(unsigned long* speed) const {
  if (!speed) return;
  *speed = std::strtoul(cpuSpeed.c_str(), nullptr, 10);
}

void CPUInfo::getNumProcessors(unsigned long* count) const {
  if (!count) return;
  *count = std::strtoul(numProcessors.c_str(), nullptr, 10);
}

void CPUInfo::determineCpuInfo() {
  setNumProcessors(static_cast<unsigned long>(Calpeno::NumberOfProcessors()));
  determineCpuStats(NativeArchitecture());
}

RegisterValues CPUInfo::queryCpuId(uint32_t leaf) {
#if CALPENO_HAS_CPUID
  unsigned int a = 0, b = 0, c = 0, d = 0;
  // Leaves above the processor's highest one answer garbage on some parts;
  // __get_cpuid checks the range first and answers zeros then.
  if (__get_cpuid(leaf, &a, &b, &c, &d)) return RegisterValues(a, b, c, d);
#else
  (void)leaf;
#endif
  return RegisterValues();
}

bool CPUInfo::determineCpuId() {
#if CALPENO_HAS_CPUID
  // Toggles the identification flag on 32-bit builds; always true on x86-64.
  return __get_cpuid_max(0, nullptr) != 0;
#else
  return false;
#endif
}

uint64_t CPUInfo::determineTimeStamp() {
#if CALPENO_HAS_CPUID
  return __rdtsc();
#else
  return 0;
#endif
}

void CPUInfo::determineCpuStats(int /*architecture*/) {
  // Starting afresh keeps a second run from mixing in words of the first, as steps that are
  // skipped write nothing.
  stats = CPUStats();
  if (!determineCpuId()) return;
  stats.setKnowsCpuId(true);
  const uint32_t highest = determineHighestCpuId();
  if (highest == 0) return;
  if (highest >= 2) determineIntelCacheInfo();
  determineCpuIdentification();
  // Must follow leaves 1 and 2, whose words it reads, and come before the leaf 0x80000005 step,
  // which overwrites the same cache words.
  if (stats.getVendor() == CPUStats::VENDOR_INTEL) determineOldIntelName();
  const uint32_t extended = determineLargestExtendedFeature();
  // A highest extended leaf of 0x80000004 runs only the last two of these steps; 0 runs none.
  if (extended >= 0x80000006u) determineAmdL2CacheInfo();
  if (extended >= 0x80000005u) determineAmdL1CacheInfo();
  // The brand text, where the processor has one, replaces the name set by determineOldIntelName.
  if (extended >= 0x80000004u) determineNameString();
  if (extended >= 0x80000001u) determineExtendedFeature();
}

uint32_t CPUInfo::determineHighestCpuId() {
  const RegisterValues r = queryCpuId(0);
  if (r.getEaxValue() != 0) {
    std::string vendor;
    // The vendor text is spread over EBX, EDX and ECX in that order: "Genu", "ineI", "ntel".
    AppendBytes(vendor, r.getEbxValue());
    AppendBytes(vendor, r.getEdxValue());
    AppendBytes(vendor, r.getEcxValue());
    stats.setVendorId(vendor);
  }
  return r.getEaxValue();
}

void CPUInfo::determineCpuIdentification() {
  const RegisterValues r = queryCpuId(1);
  // A signature of 0x68A gives family 6 (bits 8 to 11) and model 8 (bits 4 to 7).
  stats.setSignature(r.getEaxValue());
  stats.setFeatureEbx(r.getEbxValue());
  stats.setFeatureEcx(r.getEcxValue());
  stats.setFeatures(r.getEdxValue());
}

void CPUInfo::determineIntelCacheInfo() {
  const RegisterValues r = queryCpuId(2);
  // The low byte of EAX tells how often the leaf must be run for the full set. For a count other
  // than 1 the words are zeroed, so determineCeleronAndXeon finds no descriptor in them.
  const bool single = (r.getEaxValue() & 0xFF) == 1;
  stats.setCacheEax(single ? r.getEaxValue() : 0);
  stats.setCacheEbx(single ? r.getEbxValue() : 0);
  stats.setCacheEcx(single ? r.getEcxValue() : 0);
  stats.setCacheEdx(single ? r.getEdxValue() : 0);
}

uint32_t CPUInfo::determineLargestExtendedFeature() {
  return queryCpuId(0x80000000u).getEaxValue();
}

void CPUInfo::determineExtendedFeature() {
  stats.setExtendedFeatures(queryCpuId(0x80000001u).getEdxValue());
}

void CPUInfo::determineNameString() {
  std::string bytes;
  for (uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
    const RegisterValues r = queryCpuId(leaf);
    AppendBytes(bytes, r.getEaxValue());
    AppendBytes(bytes, r.getEbxValue());
    AppendBytes(bytes, r.getEcxValue());
    AppendBytes(bytes, r.getEdxValue());
  }
  // Three leaves of 16 bytes make up to 48 characters. The text ends at the first zero byte;
  // without one, find answers npos and the whole string is kept.
  stats.setName(bytes.substr(0, bytes.find('\0')));
}

void CPUInfo::determineAmdL1CacheInfo() {
  const RegisterValues r = queryCpuId(0x80000005u);
  stats.setCacheEax(r.getEaxValue());
  stats.setCacheEbx(r.getEbxValue());
  stats.setCacheEcx(r.getEcxValue());
  stats.setCacheEdx(r.getEdxValue());
}

void CPUInfo::determineAmdL2CacheInfo() {
  const RegisterValues r = queryCpuId(0x80000006u);
  stats.setCache2Eax(r.getEaxValue());
  stats.setCache2Ebx(r.getEbxValue());
  stats.setCache2Ecx(r.getEcxValue());
  stats.setCache2Edx(r.getEdxValue());
}

// The flags are only set, never cleared, so one pair gathers the results of all four registers.
// 0x0C040845 holds the bytes 0x45, 0x08, 0x04 and 0x0C, of which 0x45 marks a Xeon.
void CPUInfo::determineCeleronAndXeon(uint32_t reg, bool* celeron, bool* xeon, bool firstRegister) {
  for (int i = firstRegister ? 1 : 0; i < 4; ++i) {
    const uint32_t descriptor = (reg >> (8 * i)) & 0xFF;
    if (descriptor == 0x40 && celeron) *celeron = true;
    if ((descriptor == 0x44 || descriptor == 0x45) && xeon) *xeon = true;
  }
}

void CPUInfo::determineOldIntelName() {
  // The vendor text is stored again on the way; a basic leaf number is always
  // below the first extended one.
  if (determineHighestCpuId() >= 0x80000004u) return;

  static const struct {
    int index;
    const char* name;
  } kBrandTable[BRANDTABLESIZE] = {
      {1, "Genuine Intel Celeron(TM) processor"},
      {2, "Genuine Intel Pentium(R) III processor"},
      {3, "Genuine Intel Pentium(R) III Xeon(TM) processor"},
      {8, "Genuine Intel Pentium(R) 4 processor"},
  };

  const int family = stats.getFamily();
  const int model = stats.getModel();
  std::string name = stats.getName();
  bool byBrandIndex = false;
  if (family == 4) {
    switch (model) {
      case 0: case 1: name = "Intel486(TM) DX processor"; break;
      case 2: name = "Intel486(TM) SX processor"; break;
      case 3: name = "IntelDX2(TM) processor"; break;
      case 4: name = "Intel486(TM) processor"; break;
      case 5: name = "IntelSX2(TM) processor"; break;
      case 7: name = "Writeback Enhanced IntelDX2(TM) processor"; break;
      case 8: name = "IntelDX4(TM) processor"; break;
      default: name = "Intel 486 processor"; break;
    }
  } else if (family == 5) {
    name = "Intel Pentium(R) processor";
  } else if (family == 6) {
    switch (model) {
      case 1: name = "Intel Pentium(R) Pro processor"; break;
      case 3: name = "Intel Pentium(R) II processor, model 3"; break;
      case 6: name = "Intel Celeron(TM) processor, model 6"; break;
      case 8: name = "Intel Pentium(R) III Coppermine processor"; break;
      case 5:
      case 7: {
        bool celeron = false, xeon = false;
        determineCeleronAndXeon(stats.getCacheEax(), &celeron, &xeon, true);
        determineCeleronAndXeon(stats.getCacheEbx(), &celeron, &xeon, false);
        determineCeleronAndXeon(stats.getCacheEcx(), &celeron, &xeon, false);
        determineCeleronAndXeon(stats.getCacheEdx(), &celeron, &xeon, false);
        // A Celeron mark wins over a Xeon mark; with neither, as when the leaf 2 words were
        // zeroed, the plain Pentium name is taken.
        if (celeron)
          name = "Intel Celeron(TM) processor, model 5";
        else if (xeon)
          name = model == 5 ? "Intel Pentium(R) II Xeon(TM) processor"
                            : "Intel Pentium(R) III Xeon(TM) processor";
        else
          name = model == 5 ? "Intel Pentium(R) II processor, model 5"
                            : "Intel Pentium(R) III processor";
        break;
      }
      default: byBrandIndex = true; break;
    }
  }
  if (byBrandIndex) {
    // The low byte of leaf 1's EBX is the brand index: 3 picks the Pentium III Xeon row, while an
    // index that is not in the table, such as 0, keeps the unknown name.
    const int index = static_cast<int>(stats.getFeatureEbx() & 0xFF);
    name = "Unknown Genuine Intel processor";
    for (const auto& row : kBrandTable) {
      if (row.index == index) name = row.name;
    }
  }
  if (stats.getFeature(1u << 23)) name += " with MMX";
  stats.setName(name);
}

int64_t CPUInfo::calculateCpuSpeed() {
  bool ok = false;
  const uint64_t counterStart = MonotonicNanoseconds(&ok);
  if (!ok) return 0;
  const uint64_t stampStart = determineTimeStamp();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t stampEnd = determineTimeStamp();
  const uint64_t counterEnd = MonotonicNanoseconds();
  // The measured time is used, not the nominal 300 ms, so an overlong sleep does no harm. Ticks
  // per microsecond are MHz: 718200000 ticks in 300000 microseconds give 2394.
  const uint64_t elapsedMicroseconds = (counterEnd - counterStart) / 1000;
  if (elapsedMicroseconds == 0) return 0;
  return static_cast<int64_t>((stampEnd - stampStart) / elapsedMicroseconds);
}

uint32_t CPUInfo::getCpuSpeedFromRegistry() {
  // The kernel's record of the first processor's clock.
  const std::string text = Calpeno::Internals::CpuInfoField("/proc/cpuinfo", "cpu MHz");
  if (text.empty()) return 0;
  const double mhz = std::strtod(text.c_str(), nullptr);
  // Rounds to the nearest MHz, so 2393.65 gives 2394. Values that are not positive or do not fit
  // 32 bits give 0, which sends determineCpuSpeed on to the next method.
  return mhz > 0 && mhz < 4294967295.0 ? static_cast<uint32_t>(mhz + 0.5) : 0;
}

int64_t CPUInfo::calculateCpuSpeedMethod2() {
  const uint64_t first = MonotonicNanoseconds() / 1000000;
  // Waits for a fresh turn of the millisecond count, so that the measurement does not start in the
  // middle of one: from 1000 the loop normally ends as the count turns to 1002.
  uint64_t tick = first;
  while (tick < first + 2) tick = MonotonicNanoseconds() / 1000000;
  const uint64_t stampStart = determineTimeStamp();
  while (MonotonicNanoseconds() / 1000000 <= tick + 500) {
  }
  const uint64_t stampEnd = determineTimeStamp();
  // 500000 is the nominal wait in microseconds, so 1197000000 ticks give 2394 MHz.
  return static_cast<int64_t>((stampEnd - stampStart) / 500000);
}

void CPUInfo::determineCpuSpeed() {
  // The family is 0 when CPUID gave nothing, so such processors, like those of families below 5,
  // keep the speed text they have and cost no wait.
  if (stats.getFamily() < 5) return;
  int64_t mhz = 0;
  {
    // The scope covers all three attempts and ends before the text is set, so the old priority is
    // put back even if an attempt throws.
    RaisedPriority raised;
    mhz = calculateCpuSpeed();
    if (mhz == 0) mhz = getCpuSpeedFromRegistry();
    if (mhz == 0) mhz = calculateCpuSpeedMethod2();
  }
  setCpuSpeed(mhz > 0 ? std::to_string(mhz) + " MHz" : std::string("Unknown"));
}
