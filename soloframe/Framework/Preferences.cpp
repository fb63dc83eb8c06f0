/*
 * Keeps machine-wide and per-user plug-in records in memory and converts them to and from text for
 * the registry. Both lists load on the first request, are edited through the returned object, and
 * reach the registry only through Store. Encoding escapes each field before joining, and decoding
 * splits before unescaping, so a field may itself contain the separator. One mutex guards the
 * loaded state and another the lists; where both are held, the one for the loaded state is taken
 * first.
 */
#include "soloframe/Framework/Preferences.h"

#include <algorithm>
#include <cstdio>

#include "platform/Registry.h"

namespace {

constexpr const char* kPlugInsValue = "PlugIns";
constexpr const char* kVIPWarningValue = "VIPWarningText";
constexpr size_t kFieldCount = 10;

// The loop variable is unsigned so that bytes from 0x80 up, such as those of UTF-8 text, do not
// compare below 0x20 and pass through unchanged. For example, "a;b" becomes "a%3Bb".
void AppendEscaped(const std::string& field, std::string& out) {
  for (unsigned char c : field) {
    if (c == '%' || c == ';' || c < 0x20 || c == 0x7f) {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Fails on a "%" that lacks two hex digits after it, including one cut off by the end of the
// field; out then holds the part decoded so far.
bool Unescape(const std::string& field, std::string& out) {
  out.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    const int high = i + 1 < field.size() ? HexDigit(field[i + 1]) : -1;
    const int low = i + 2 < field.size() ? HexDigit(field[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool Flag(const std::string& text, bool& value) {
  if (text != "0" && text != "1") return false;
  value = text == "1";
  return true;
}

std::vector<PlugInPref> ReadList(const char* key) {
  std::vector<PlugInPref> list;
  const std::optional<Platform::RegistryValue> value = Platform::Registry::GetValue(key, kPlugInsValue);
  if (!value || value->type != Platform::RegistryType::MultiString) return list;
  for (const std::string& text : value->strings) {
    PlugInPref pref;
    if (Preferences::DecodePlugInPref(text, pref)) list.push_back(std::move(pref));
  }
  return list;
}

bool WriteList(const char* key, const std::vector<PlugInPref>& list) {
  std::vector<std::string> strings;
  for (const PlugInPref& pref : list) strings.push_back(Preferences::EncodePlugInPref(pref));
  return Platform::Registry::SetValue(key, kPlugInsValue, Platform::RegistryValue::FromMultiString(strings));
}

template <class List>
auto FindByName(List& list, const std::string& internalName) {
  return std::find_if(list.begin(), list.end(),
                      [&](const PlugInPref& pref) { return pref.internalName == internalName; });
}

}  // namespace

bool PlugInPref::operator==(const PlugInPref& other) const {
  return product == other.product && internalName == other.internalName && url == other.url &&
         visible == other.visible && hostsOnTVE == other.hostsOnTVE && hostsOnTVR == other.hostsOnTVR &&
         reserved == other.reserved && reservedText == other.reservedText && apiDisabled == other.apiDisabled &&
         scope == other.scope;
}

void MachinePlugInPreferences::GetPlugInPrefs(std::vector<PlugInPref>& list) const {
  std::lock_guard<std::mutex> guard(lock_);
  list = machine_;
  list.insert(list.end(), user_.begin(), user_.end());
}

void MachinePlugInPreferences::AddPlugIn(const PlugInPref& pref) {
  std::lock_guard<std::mutex> guard(lock_);
  machine_.push_back(pref);
}

void MachinePlugInPreferences::AddUserMachinePlugIn(const PlugInPref& pref) {
  std::lock_guard<std::mutex> guard(lock_);
  user_.push_back(pref);
}

bool MachinePlugInPreferences::ReplacePlugIn(const PlugInPref& pref) {
  std::lock_guard<std::mutex> guard(lock_);
  for (std::vector<PlugInPref>* list : {&machine_, &user_}) {
    auto found = FindByName(*list, pref.internalName);
    if (found != list->end()) {
      *found = pref;
      return true;
    }
  }
  return false;
}

// If both lists hold the name, only the machine-wide record goes and the per-user one stays.
bool MachinePlugInPreferences::RemovePlugIn(const PlugInPref& pref) {
  std::lock_guard<std::mutex> guard(lock_);
  for (std::vector<PlugInPref>* list : {&machine_, &user_}) {
    auto found = FindByName(*list, pref.internalName);
    if (found != list->end()) {
      list->erase(found);
      return true;
    }
  }
  return false;
}

Preferences& Preferences::Instance() {
  static Preferences preferences;
  return preferences;
}

std::string Preferences::GetVIPWarningText() const {
  const std::optional<std::string> text = Platform::Registry::GetString(kMachineKey, kVIPWarningValue);
  return text && !text->empty() ? *text : std::string(kDefaultVIPWarningText);
}

// Loading happens under the outer lock, so threads that ask at the same time do not load twice.
// The returned object outlives that lock, but its own methods lock the lists themselves.
MachinePlugInPreferences& Preferences::GetMachinePlugInPreferences() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!loaded_) {
    std::vector<PlugInPref> machine = ReadList(kMachineKey);
    std::vector<PlugInPref> user = ReadList(kUserKey);
    // Taken only after the registry reads, so holders of an earlier reference are not blocked
    // while a reload is reading.
    std::lock_guard<std::mutex> listGuard(plugIns_.lock_);
    plugIns_.machine_ = std::move(machine);
    plugIns_.user_ = std::move(user);
    loaded_ = true;
  }
  return plugIns_;
}

bool Preferences::Store(const MachinePlugInPreferences& prefs) {
  std::vector<PlugInPref> machine, user;
  {
    // The lists are copied under the lock so that the slower registry writes run without it.
    std::lock_guard<std::mutex> guard(prefs.lock_);
    machine = prefs.machine_;
    user = prefs.user_;
  }
  // Both writes are attempted even when the first fails, so a false result may still leave one
  // list updated.
  const bool machineWritten = WriteList(kMachineKey, machine);
  const bool userWritten = WriteList(kUserKey, user);
  return machineWritten && userWritten;
}

void Preferences::Reload() {
  std::lock_guard<std::mutex> guard(lock_);
  // Only marks the lists as stale: a reference handed out earlier keeps showing the old records
  // until the next GetMachinePlugInPreferences call replaces them in place.
  loaded_ = false;
}

// The field order here must match the indexes DecodePlugInPref uses. Product "A", name "b" and
// scope "User" with everything else at its default give "A;b;;1;0;0;0;;0;User"; empty fields keep
// their separators, so the count stays at ten.
std::string Preferences::EncodePlugInPref(const PlugInPref& pref) {
  const std::string fields[kFieldCount] = {pref.product,
                                           pref.internalName,
                                           pref.url,
                                           pref.visible ? "1" : "0",
                                           pref.hostsOnTVE ? "1" : "0",
                                           pref.hostsOnTVR ? "1" : "0",
                                           pref.reserved ? "1" : "0",
                                           pref.reservedText,
                                           pref.apiDisabled ? "1" : "0",
                                           pref.scope};
  std::string text;
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (i) text += ';';
    AppendEscaped(fields[i], text);
  }
  return text;
}

bool Preferences::DecodePlugInPref(const std::string& text, PlugInPref& pref) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(';', start);
    std::string field;
    if (!Unescape(text.substr(start, end == std::string::npos ? std::string::npos : end - start), field)) return false;
    fields.push_back(std::move(field));
    // Stops at the eleventh field, which is enough to fail the count check below, so a long
    // malformed text is not split to its end.
    if (end == std::string::npos || fields.size() > kFieldCount) break;
    start = end + 1;
  }
  if (fields.size() != kFieldCount) return false;
  PlugInPref read;
  read.product = fields[0];
  read.internalName = fields[1];
  read.url = fields[2];
  read.reservedText = fields[7];
  read.scope = fields[9];
  if (!Flag(fields[3], read.visible) || !Flag(fields[4], read.hostsOnTVE) || !Flag(fields[5], read.hostsOnTVR) ||
      !Flag(fields[6], read.reserved) || !Flag(fields[8], read.apiDisabled))
    return false;
  // Assigned only after every check has passed, so the caller's record is untouched on failure.
  pref = std::move(read);
  return true;
}
