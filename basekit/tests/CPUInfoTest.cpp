/*
 * Tests processor identification and clock measurement in two ways. The real description, shared
 * through SystemInfo, is compared with what the kernel lists in /proc/cpuinfo, and a fake
 * processor feeds chosen CPUID answers and speeds into the same base-class logic. A fake must have
 * its table filled before Identify() runs, and speed tests then call determineCpuSpeed()
 * separately. The last test exercises the shared instance from several threads and a forked child.
 */
#include "basekit/OS/CPUInfo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "basekit/OS/Processors.h"
#include "basekit/OS/SystemInfo.h"

namespace {

// The first processor's value of a /proc/cpuinfo key.
std::string CpuInfo(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // Blank lines separate the processors in the listing and carry no colon.
    if (colon == std::string::npos) continue;
    // Keys are padded before the colon, as in "cpu family" followed by a tab, so the padding is
    // stripped before comparing.
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name != key) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
  // An unreadable file and an absent key both end here; the comparison with the real processor is
  // skipped when the vendor comes back empty.
  return std::string();
}

// Compares whole words, so looking for "sse" is not satisfied by "sse2".
bool HasFlag(const std::string& flag) {
  std::istringstream flags(" " + CpuInfo("flags") + " ");
  std::string word;
  while (flags >> word)
    if (word == flag) return true;
  return false;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A processor made of a table of CPUID answers; measuring is left to the
// tests that want it.
class FakeProcessor : public CPUInfo {
 public:
  // Virtual calls made while the base is being constructed would not reach the overrides below, so
  // identification has to be started later through Identify().
  FakeProcessor() : CPUInfo(false) {}
  // Keyed by leaf number; a leaf that is not in the table answers with a default RegisterValues.
  std::map<uint32_t, RegisterValues> leaves;
  bool hasCpuId = true;
  // Zero means that the method found no figure, which makes determineCpuSpeed() try the next one.
  int64_t speed1 = 0, speedRegistry = 0, speed2 = 0;

  void Identify() { determineCpuInfo(); }
  void SetVendor(const char* vendor, uint32_t highest) {
    // The vendor text must have at least 12 characters, since exactly 12 bytes are copied from it.
    uint32_t words[3];
    std::memcpy(words, vendor, 12);
    // CPUID returns the vendor text in the order EBX, EDX, ECX, while RegisterValues takes EAX,
    // EBX, ECX, EDX. For "GenuineIntel" that puts "Genu" in EBX, "ntel" in ECX and "ineI" in EDX,
    // hence the swapped last two words.
    leaves[0] = RegisterValues(highest, words[0], words[2], words[1]);
  }

 protected:
  RegisterValues queryCpuId(uint32_t leaf) override {
    auto it = leaves.find(leaf);
    return it == leaves.end() ? RegisterValues() : it->second;
  }
  bool determineCpuId() override { return hasCpuId; }
  int64_t calculateCpuSpeed() override { return speed1; }
  uint32_t getCpuSpeedFromRegistry() override { return static_cast<uint32_t>(speedRegistry); }
  int64_t calculateCpuSpeedMethod2() override { return speed2; }
};

// Builds EAX of leaf 1 with the family in bits 8 to 11 and the model in bits 4 to 7, so family 6,
// model 8 gives 0x680. Both must stay below 16 or they spill into neighbouring fields.
uint32_t Signature(int family, int model) { return uint32_t(family) << 8 | uint32_t(model) << 4; }

}  // namespace

TEST(CPUInfo, LoadTimeDescriptionMatchesProcCpuinfo) {
  const CPUInfo& info = SystemInfo::GetCPUInfo();
  const CPUStats& stats = info.getStats();
  if (CpuInfo("vendor_id").empty()) GTEST_SKIP() << "no x86 /proc/cpuinfo here";
  EXPECT_TRUE(stats.getKnowsCpuId());
  EXPECT_EQ(stats.getVendorId(), CpuInfo("vendor_id"));
  const std::string vendor = CpuInfo("vendor_id");
  if (vendor == "GenuineIntel") {
    EXPECT_EQ(stats.getVendor(), CPUStats::VENDOR_INTEL);
  } else if (vendor == "AuthenticAMD") {
    EXPECT_EQ(stats.getVendor(), CPUStats::VENDOR_AMD);
  }
  // The kernel keeps the brand text it read at boot, which a hypervisor may
  // since present differently; the text is there and printable.
  const std::string name = Trimmed(info.getCpuIdentification());
  EXPECT_FALSE(name.empty());
  for (char c : name) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << name;

  const int family = std::stoi(CpuInfo("cpu family"));
  // The kernel adds the extended family once the base family is 15, while getFamily() gives the
  // base field alone: a listed 25 is expected as 15.
  EXPECT_EQ(info.getFamily(), static_cast<unsigned long>(family >= 15 ? 15 : family));
  // The low four bits are the base model; the kernel's number also includes the extended model, so
  // 158 (0x9E) becomes 14.
  EXPECT_EQ(info.getModel(), static_cast<unsigned long>(std::stoi(CpuInfo("model")) & 15));

  EXPECT_EQ(stats.getFeature(1u << 23), HasFlag("mmx"));
  EXPECT_EQ(stats.getFeature(1u << 25), HasFlag("sse"));
  EXPECT_EQ(stats.getFeature(1u << 26), HasFlag("sse2"));
  // A mask with several bits must hold only when all of them are set, not when one is.
  EXPECT_EQ(stats.getFeature((1u << 25) | (1u << 26)), HasFlag("sse") && HasFlag("sse2"));
  EXPECT_EQ(stats.getExtendedFeature(1u << 29), HasFlag("lm"));
  EXPECT_EQ(stats.getExtendedFeature(1u << 20), HasFlag("nx"));

  unsigned long count = 0;
  info.getNumProcessors(&count);
  EXPECT_EQ(count, static_cast<unsigned long>(Calpeno::NumberOfProcessors()));

  // Measured while the library loaded.
  unsigned long mhz = 0;
  info.getCpuSpeed(&mhz);
  EXPECT_GT(mhz, 0u);
  EXPECT_EQ(info.getCpuSpeed(), std::to_string(mhz) + " MHz");
  SystemInfo system;
  EXPECT_EQ(system.GetCPUSpeed(), mhz);
  EXPECT_EQ(system.IsMMXProcessor(), HasFlag("mmx"));
}

TEST(CPUInfo, WithoutCpuIdEverythingKeepsItsConstructionValue) {
  FakeProcessor cpu;
  cpu.hasCpuId = false;
  cpu.Identify();
  EXPECT_FALSE(cpu.getStats().getKnowsCpuId());
  EXPECT_EQ(cpu.getStats().getVendorId(), "Unknown");
  EXPECT_EQ(cpu.getStats().getVendor(), CPUStats::VENDOR_UNKNOWN);
  EXPECT_EQ(cpu.getCpuIdentification(), "");
  EXPECT_EQ(cpu.getCpuSpeed(), "Unknown");
}

TEST(CPUInfo, VendorTexts) {
  const struct {
    const char* text;
    CPUStats::e_CPUVENDORS vendor;
  } cases[] = {{"GenuineIntel", CPUStats::VENDOR_INTEL}, {"AuthenticAMD", CPUStats::VENDOR_AMD},
               {"CyrixInstead", CPUStats::VENDOR_CYRIX}, {"CentaurHauls", CPUStats::VENDOR_CENTAUR},
               {"GenuineTMx86", CPUStats::VENDOR_TM},    {"HygonGenuine", CPUStats::VENDOR_UNKNOWN}};
  for (const auto& c : cases) {
    FakeProcessor cpu;
    // The highest leaf is 1, but the table has no entry for it, so the vendor is decided from leaf
    // 0 alone.
    cpu.SetVendor(c.text, 1);
    cpu.Identify();
    EXPECT_TRUE(cpu.getStats().getKnowsCpuId());
    EXPECT_EQ(cpu.getStats().getVendorId(), c.text);
    EXPECT_EQ(cpu.getStats().getVendor(), c.vendor) << c.text;
  }
}

TEST(CPUInfo, OldIntelNamesFromFamilyModelCacheAndBrandIndex) {
  const uint32_t mmx = 1u << 23;
  const struct {
    int family, model;
    uint32_t brandIndex, features;
    // The answer to leaf 2, whose bytes are cache descriptors except for the lowest byte of EAX.
    // Thus 0x4401 carries descriptor 0x44 and selects the Xeon name, while 0x45 alone carries
    // none.
    RegisterValues cache;
    const char* name;
  } cases[] = {
      {4, 1, 0, 0, {}, "Intel486(TM) DX processor"},
      {4, 8, 0, 0, {}, "IntelDX4(TM) processor"},
      {4, 9, 0, 0, {}, "Intel 486 processor"},
      {5, 2, 0, mmx, {}, "Intel Pentium(R) processor with MMX"},
      {6, 3, 0, 0, {}, "Intel Pentium(R) II processor, model 3"},
      {6, 5, 0, 0, {0x01, 0, 0, 0x40}, "Intel Celeron(TM) processor, model 5"},
      {6, 7, 0, 0, {0x01, 0, 0, 0x40}, "Intel Celeron(TM) processor, model 5"},
      // 0x44 in the lowest byte of EDX is a descriptor; in EAX it is not.
      {6, 7, 0, 0, {0x01, 0, 0, 0x44}, "Intel Pentium(R) III Xeon(TM) processor"},
      {6, 5, 0, 0, {0x45, 0, 0, 0}, "Intel Pentium(R) II processor, model 5"},
      {6, 5, 0, 0, {0x4401, 0, 0, 0}, "Intel Pentium(R) II Xeon(TM) processor"},
      {6, 7, 0, 0, {0x01, 0, 0, 0}, "Intel Pentium(R) III processor"},
      {6, 8, 0, mmx, {}, "Intel Pentium(R) III Coppermine processor with MMX"},
      {6, 11, 3, 0, {}, "Genuine Intel Pentium(R) III Xeon(TM) processor"},
      {6, 0, 8, 0, {}, "Genuine Intel Pentium(R) 4 processor"},
      {6, 9, 5, 0, {}, "Unknown Genuine Intel processor"},
      {15, 2, 8, mmx, {}, " with MMX"},
  };
  for (const auto& c : cases) {
    FakeProcessor cpu;
    cpu.SetVendor("GenuineIntel", 2);
    // The brand index travels in EBX and the feature bits in EDX. No extended leaves are set, so
    // there is no brand text to take precedence over the derived name.
    cpu.leaves[1] = RegisterValues(Signature(c.family, c.model), c.brandIndex, 0, c.features);
    cpu.leaves[2] = c.cache;
    cpu.Identify();
    EXPECT_EQ(cpu.getCpuIdentification(), c.name) << c.family << "/" << c.model;
  }
}

TEST(CPUInfo, BrandTextWinsOverTheOldNamesAndCachesComeFromExtendedLeaves) {
  FakeProcessor cpu;
  cpu.SetVendor("GenuineIntel", 2);
  cpu.leaves[1] = RegisterValues(Signature(6, 8), 0, 0, 1u << 23);
  // A valid leaf 2 answer with different numbers, so the cache values checked below can only have
  // come from leaf 0x80000005.
  cpu.leaves[2] = RegisterValues(0x01, 2, 3, 4);
  // EAX announces the highest extended leaf, here high enough to cover the brand text and both
  // cache leaves.
  cpu.leaves[0x80000000u] = RegisterValues(0x80000006u, 0, 0, 0);
  cpu.leaves[0x80000001u] = RegisterValues(0, 0, 0, 1u << 29);
  // Three leaves of 16 bytes each. The 26 characters end within the second, and the rest of the
  // array is zero, which terminates the text.
  const char brand[48] = "  Brand Text CPU @ 1.00GHz";
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t w[4];
    std::memcpy(w, brand + 16 * i, 16);
    cpu.leaves[0x80000002u + i] = RegisterValues(w[0], w[1], w[2], w[3]);
  }
  cpu.leaves[0x80000005u] = RegisterValues(5, 6, 7, 8);
  cpu.leaves[0x80000006u] = RegisterValues(9, 10, 11, 12);
  cpu.Identify();
  EXPECT_EQ(cpu.getCpuIdentification(), "  Brand Text CPU @ 1.00GHz");
  EXPECT_EQ(cpu.getStats().getCacheEax(), 5u);  // leaf 2 replaced
  EXPECT_EQ(cpu.getStats().getCacheEdx(), 8u);
  EXPECT_EQ(cpu.getStats().getCache2Ecx(), 11u);
  EXPECT_TRUE(cpu.getStats().getExtendedFeature(1u << 29));
  EXPECT_EQ(cpu.getFamily(), 6u);
  EXPECT_EQ(cpu.getModel(), 8u);
}

TEST(CPUInfo, LeafTwoIsKeptOnlyWhenItRunsOnce) {
  FakeProcessor cpu;
  cpu.SetVendor("AuthenticAMD", 2);
  // The low byte of EAX says how often the leaf must be run; with 2 the answer is dropped and EBX
  // stays 0.
  cpu.leaves[2] = RegisterValues(0x02, 1, 1, 1);
  cpu.Identify();
  EXPECT_EQ(cpu.getStats().getCacheEbx(), 0u);
  cpu.leaves[2] = RegisterValues(0x01, 1, 2, 3);
  cpu.Identify();
  EXPECT_EQ(cpu.getStats().getCacheEcx(), 2u);
}

TEST(CPUInfo, SpeedFallsBackThroughTheMethodsAndEndsUnknown) {
  FakeProcessor cpu;
  cpu.SetVendor("AuthenticAMD", 1);
  // Family 15 is high enough to be measured; below family 5 the speed methods' figures are not
  // used.
  cpu.leaves[1] = RegisterValues(Signature(15, 1), 0, 0, 0);
  cpu.Identify();

  cpu.speed1 = 2394;
  cpu.determineCpuSpeed();
  EXPECT_EQ(cpu.getCpuSpeed(), "2394 MHz");

  cpu.speed1 = 0;
  cpu.speedRegistry = 1800;
  // Both remaining methods have a figure, so the result of 1800 proves that the registry is asked
  // before the second measurement.
  cpu.speed2 = 1700;
  cpu.determineCpuSpeed();
  EXPECT_EQ(cpu.getCpuSpeed(), "1800 MHz");

  cpu.speedRegistry = 0;
  cpu.determineCpuSpeed();
  EXPECT_EQ(cpu.getCpuSpeed(), "1700 MHz");

  cpu.speed2 = 0;
  cpu.determineCpuSpeed();
  EXPECT_EQ(cpu.getCpuSpeed(), "Unknown");
  // A nonzero start shows that an unknown speed is written as 0 rather than leaving the caller's
  // variable alone.
  unsigned long mhz = 99;
  cpu.getCpuSpeed(&mhz);
  EXPECT_EQ(mhz, 0u);
}

TEST(CPUInfo, ProcessorsBelowFamilyFiveAreNotMeasured) {
  FakeProcessor cpu;
  cpu.SetVendor("GenuineIntel", 1);
  cpu.leaves[1] = RegisterValues(Signature(4, 3), 0, 0, 0);
  cpu.Identify();
  // A figure is on offer, so "Unknown" below comes from the family check and not from a failed
  // measurement.
  cpu.speed1 = 33;
  cpu.determineCpuSpeed();
  EXPECT_EQ(cpu.getCpuSpeed(), "Unknown");
}

// The clock is measured once, on first use: callers on several threads, and
// a child forked while a thread measures, all get a figure; the threads the
// same one.
TEST(CPUInfo, ClockIsMeasuredOnceOnFirstUseAndForkedChildrenMeasureForThemselves) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes just its own element, and nothing
  // reallocates under them.
  std::vector<std::string> speeds(4);
  std::vector<const CPUInfo*> instances(4);
  pid_t child = -1;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      instances[i] = &SystemInfo::GetCPUInfo();
      speeds[i] = instances[i]->getCpuSpeed();
    });
  }
  // Forks before joining, so threads may still be inside the measurement. The child inherits
  // memory as it stood but only the forking thread, so it cannot wait for a measurement begun by
  // another.
  child = fork();
  if (child == 0) {
    const std::string speed = SystemInfo::GetCPUInfo().getCpuSpeed();
    // Leaves without running destructors: the child's copies of the std::thread objects are still
    // joinable, and destroying them would terminate it.
    _exit(speed == "Unknown" || speed.find(" MHz") != std::string::npos ? 0 : 1);
  }
  for (std::thread& t : threads) t.join();
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(instances[i], instances[0]);
    EXPECT_EQ(speeds[i], speeds[0]);
  }
  EXPECT_TRUE(speeds[0] == "Unknown" || speeds[0].find(" MHz") != std::string::npos) << speeds[0];
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal fails here as well as one that exits with 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
