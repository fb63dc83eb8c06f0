/*
 * Holds one set of numbered switches, a product type and a version text in a single object, with
 * one mutex guarding them all. An options text is first parsed into a separate set, which replaces
 * the live one only if the whole text was accepted, so a refused text leaves no trace. The version
 * is returned as a copy, so its caller does not read the shared string after the lock is released.
 */
#include "soloframe/Framework/Options.h"

namespace {

bool IsSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Options& Options::Instance() {
  static Options options;
  return options;
}

std::optional<Options::OptionSet> Options::Parse(const std::string& text) {
  if (text.size() > kMaxTextLength) return std::nullopt;
  OptionSet options;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    int number = 0;
    size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      number = number * 10 + (text[i] - '0');
      // Checking after each digit also keeps the int from overflowing: the value is at most 255
      // before the next digit, so it cannot exceed 2559 here.
      if (number > kMaxOption) return std::nullopt;
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    bool on = true;
    if (i < n && text[i] == '=') {
      if (i + 1 >= n || (text[i + 1] != '0' && text[i + 1] != '1')) return std::nullopt;
      on = text[i + 1] == '1';
      i += 2;
    }
    // A number must end at a separator or at the end of the text, so "12x" and "34=01" are
    // refused.
    if (i < n && !IsSeparator(text[i])) return std::nullopt;
    options.set(static_cast<size_t>(number), on);
  }
  return options;
}

bool Options::SetOptions(const std::string& text) {
  const std::optional<OptionSet> parsed = Parse(text);
  if (!parsed) return false;
  Options& self = Instance();
  std::lock_guard<std::mutex> guard(self.lock_);
  self.options_ = *parsed;
  return true;
}

void Options::SetOption(int number, bool on) {
  if (number < 0 || number > kMaxOption) return;
  Options& self = Instance();
  std::lock_guard<std::mutex> guard(self.lock_);
  self.options_.set(static_cast<size_t>(number), on);
}

bool Options::IsOptionSet(int number) {
  if (number < 0 || number > kMaxOption) return false;
  Options& self = Instance();
  std::lock_guard<std::mutex> guard(self.lock_);
  return self.options_.test(static_cast<size_t>(number));
}

int Options::GetProductType() const {
  std::lock_guard<std::mutex> guard(lock_);
  return productType_;
}

void Options::SetProductType(int type) {
  std::lock_guard<std::mutex> guard(lock_);
  productType_ = type;
}

std::string Options::GetApplicationVersion() const {
  std::lock_guard<std::mutex> guard(lock_);
  return applicationVersion_;
}

void Options::SetApplicationVersion(const std::string& version) {
  std::lock_guard<std::mutex> guard(lock_);
  applicationVersion_ = version;
}
