// Processor identification: the processor's CPUID answers (vendor, name,
// family and model, feature and cache words) and its measured clock rate, as
// texts for reports ("2394 MHz") and raw register values.
//
// Every identification and measurement step is a virtual operation that calls
// the others through their slots, so a caller may derive from CPUInfo and
// replace any step; queryCpuId is the one place that executes the CPUID
// instruction and readTimeStamp the one that reads the time-stamp counter.
//
// Building a CPUInfo with measureSpeed set sleeps at least 300 ms (the clock
// is timed against the monotonic clock), with the calling thread's scheduling
// priority raised where the system allows it. SystemInfo holds one
// instance, identified while basekit loads and measured on first use.
#pragma once

#include <cstdint>
#include <string>

#include "basekit/BasekitExport.h"

// The four results of one CPUID leaf.
class BASEKIT_EXPORT RegisterValues {
 public:
  RegisterValues() = default;
  RegisterValues(uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx)
      : eax_(eax), ebx_(ebx), ecx_(ecx), edx_(edx) {}

  uint32_t getEaxValue() const { return eax_; }
  uint32_t getEbxValue() const { return ebx_; }
  uint32_t getEcxValue() const { return ecx_; }
  uint32_t getEdxValue() const { return edx_; }
  void setEaxValue(uint32_t v) { eax_ = v; }
  void setEbxValue(uint32_t v) { ebx_ = v; }
  void setEcxValue(uint32_t v) { ecx_ = v; }
  void setEdxValue(uint32_t v) { edx_ = v; }

 private:
  uint32_t eax_ = 0;
  uint32_t ebx_ = 0;
  uint32_t ecx_ = 0;
  uint32_t edx_ = 0;
};

// What CPUID told about the processor. Only CPUInfo fills it.
class BASEKIT_EXPORT CPUStats {
 public:
  enum e_CPUVENDORS {
    VENDOR_UNKNOWN = 0,
    VENDOR_INTEL = 1,
    VENDOR_AMD = 2,
    VENDOR_CYRIX = 3,
    VENDOR_CENTAUR = 4,
    VENDOR_TM = 5,
  };
  static const char* const VENDOR_INTEL_STR;
  static const char* const VENDOR_AMD_STR;
  static const char* const VENDOR_CYRIX_STR;
  static const char* const VENDOR_CENTAUR_STR;
  static const char* const VENDOR_TM_STR;

  CPUStats() = default;

  void setKnowsCpuId(bool knows) { knowsCpuId = knows; }
  bool getKnowsCpuId() const { return knowsCpuId; }

  uint32_t getSignature() const { return signature.getEaxValue(); }
  int getFamily() const { return static_cast<int>((signature.getEaxValue() >> 8) & 15); }
  int getModel() const { return static_cast<int>((signature.getEaxValue() >> 4) & 15); }
  const std::string& getName() const { return name; }
  const std::string& getVendorId() const { return vendorId; }
  e_CPUVENDORS getVendor() const;

  uint32_t getFeatures() const { return signature.getEdxValue(); }
  uint32_t getFeatureEbx() const { return signature.getEbxValue(); }
  uint32_t getFeatureEcx() const { return signature.getEcxValue(); }
  uint32_t getExtendedFeatures() const { return extendedFeatures; }
  // True when every bit of the mask is set in the feature EDX word (or in
  // the extended feature word).
  bool getFeature(uint32_t mask) const { return (getFeatures() & mask) == mask; }
  bool getExtendedFeature(uint32_t mask) const { return (extendedFeatures & mask) == mask; }

  uint32_t getCacheEax() const { return cache.getEaxValue(); }
  uint32_t getCacheEbx() const { return cache.getEbxValue(); }
  uint32_t getCacheEcx() const { return cache.getEcxValue(); }
  uint32_t getCacheEdx() const { return cache.getEdxValue(); }
  uint32_t getCache2Eax() const { return cache2.getEaxValue(); }
  uint32_t getCache2Ebx() const { return cache2.getEbxValue(); }
  uint32_t getCache2Ecx() const { return cache2.getEcxValue(); }
  uint32_t getCache2Edx() const { return cache2.getEdxValue(); }

 protected:
  friend class CPUInfo;

  void setSignature(uint32_t v) { signature.setEaxValue(v); }
  void setName(const std::string& v) { name = v; }
  void setVendorId(const std::string& v) { vendorId = v; }
  void setFeatures(uint32_t v) { signature.setEdxValue(v); }
  void setFeatureEbx(uint32_t v) { signature.setEbxValue(v); }
  void setFeatureEcx(uint32_t v) { signature.setEcxValue(v); }
  void setExtendedFeatures(uint32_t v) { extendedFeatures = v; }
  void setCacheEax(uint32_t v) { cache.setEaxValue(v); }
  void setCacheEbx(uint32_t v) { cache.setEbxValue(v); }
  void setCacheEcx(uint32_t v) { cache.setEcxValue(v); }
  void setCacheEdx(uint32_t v) { cache.setEdxValue(v); }
  void setCache2Eax(uint32_t v) { cache2.setEaxValue(v); }
  void setCache2Ebx(uint32_t v) { cache2.setEbxValue(v); }
  void setCache2Ecx(uint32_t v) { cache2.setEcxValue(v); }
  void setCache2Edx(uint32_t v) { cache2.setEdxValue(v); }

 private:
  bool knowsCpuId = false;
  uint32_t extendedFeatures = 0;  // EDX of leaf 0x80000001
  std::string vendorId = "Unknown";
  std::string name;
  RegisterValues signature;  // leaf 1
  RegisterValues cache;      // leaf 2 or leaf 0x80000005, whichever ran last
  RegisterValues cache2;     // leaf 0x80000006
};

class BASEKIT_EXPORT CPUInfo {
 public:
  static const int BRANDTABLESIZE = 4;

  explicit CPUInfo(bool measureSpeed = true);
  virtual ~CPUInfo();

  // Counts the processors and runs the CPUID steps.
  virtual void determineCpuInfo();
  // Measures the clock (processors of family 5 and above only) and sets the
  // speed text: "<n> MHz", or "Unknown" when every method answers 0.
  virtual void determineCpuSpeed();

  const std::string& getCpuIdentification() const { return stats.getName(); }
  const std::string& getCpuSpeed() const { return cpuSpeed; }
  // The leading decimal number of the speed text; 0 for "Unknown".
  void getCpuSpeed(unsigned long* speed) const;
  void getNumProcessors(unsigned long* count) const;
  unsigned long getFamily() const { return static_cast<unsigned long>(stats.getFamily()); }
  unsigned long getModel() const { return static_cast<unsigned long>(stats.getModel()); }
  const CPUStats& getStats() const { return stats; }

 protected:
  void setCpuIdentification(const std::string& name) { stats.setName(name); }
  void setCpuSpeed(const std::string& speed) { cpuSpeed = speed; }
  void setNumProcessors(const std::string& count) { numProcessors = count; }
  void setNumProcessors(unsigned long count) { numProcessors = std::to_string(count); }

  // Whether the processor has the CPUID instruction.
  virtual bool determineCpuId();
  // Starts from the construction values and runs every CPUID step the
  // processor supports.
  virtual void determineCpuStats(int architecture);
  // Leaf 0: the highest basic leaf; stores the vendor text when it is not 0.
  virtual uint32_t determineHighestCpuId();
  virtual void determineCpuIdentification();  // leaf 1
  virtual void determineIntelCacheInfo();     // leaf 2
  // The names of Intel processors that have no brand text.
  virtual void determineOldIntelName();
  // Marks a Celeron (no second-level cache) or a Xeon (large second-level
  // cache) from the cache descriptor bytes of one leaf-2 register; the lowest
  // byte of the first register is the leaf's repeat count, not a descriptor.
  virtual void determineCeleronAndXeon(uint32_t reg, bool* celeron, bool* xeon,
                                       bool firstRegister);
  virtual uint32_t determineLargestExtendedFeature();  // leaf 0x80000000
  virtual void determineExtendedFeature();             // leaf 0x80000001
  virtual void determineNameString();                  // leaves 0x80000002..4
  virtual void determineAmdL1CacheInfo();              // leaf 0x80000005
  virtual void determineAmdL2CacheInfo();              // leaf 0x80000006
  // MHz from the time-stamp counter over a 300 ms sleep; 0 when it fails.
  virtual int64_t calculateCpuSpeed();
  // MHz from a 500 ms busy wait; the last resort.
  virtual int64_t calculateCpuSpeedMethod2();
  // The clock rate the system records for the first processor, in MHz; 0
  // when it records none.
  virtual uint32_t getCpuSpeedFromRegistry();
  // The time-stamp counter. All 64 bits are answered, so a measurement that
  // overruns its sleep still gives the right rate.
  virtual uint64_t determineTimeStamp();
  // Executes CPUID for one leaf (subleaf 0); all zeros where there is none.
  virtual RegisterValues queryCpuId(uint32_t leaf);

 private:
  CPUStats stats;
  std::string cpuSpeed;
  std::string numProcessors;
};
