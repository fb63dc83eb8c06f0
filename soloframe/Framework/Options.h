// The process-wide framework options: numbered site options that are set or
// not, the product type of the running host and the application version
// that the study-authority logon sends.
//
// Option numbers in use: 34, a flag handed to the study transports when they
// are made; 46, CORBA mode (the server session reaches studies over CORBA
// while it is set, through the study authority otherwise). Other numbers are
// kept for the hosts that read them (1, 25, 49).
//
// The options text (SetOptions) is a list of option numbers, each 0 to
// kMaxOption in decimal, optionally followed by "=1" (set) or "=0" (clear),
// separated by commas, semicolons or white space; for example "46, 34=0 12".
// A number given twice takes its last value. The text replaces every option
// at once; the empty text clears them all. A text that does not follow this
// form, or is longer than kMaxTextLength bytes, is refused as a whole: the
// options stay as they were.
//
// Every operation may be called from any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "soloframe/Framework/FrameworkExport.h"

class FRAMEWORK_EXPORT Options {
 public:
  static constexpr int kMaxOption = 255;
  static constexpr size_t kMaxTextLength = 64 * 1024;
  using OptionSet = std::bitset<kMaxOption + 1>;

  static Options& Instance();

  // Replaces the options with those of the text; false when refused.
  static bool SetOptions(const std::string& text);
  // Sets or clears one option; numbers outside 0..kMaxOption are ignored.
  static void SetOption(int number, bool on);
  static bool IsOptionSet(int number);
  // The options of a text without applying them; nullopt when refused.
  static std::optional<OptionSet> Parse(const std::string& text);

  int GetProductType() const;
  void SetProductType(int type);
  std::string GetApplicationVersion() const;
  void SetApplicationVersion(const std::string& version);

 private:
  Options() = default;

  mutable std::mutex lock_;
  int productType_ = 0;
  std::string applicationVersion_;
  OptionSet options_;
};
