// The client's preferences as the installer and the add-ons use them: the
// VIP warning text and the plug-in preferences (one PlugInPref per plug-in
// the viewer offers), machine-wide or per user.
//
// Storage: the registry store (platform/Registry.h). Machine-wide plug-in
// preferences are the multi-string value "PlugIns" of kMachineKey
// (HKEY_LOCAL_MACHINE), per-user ones the same value of kUserKey
// (HKEY_CURRENT_USER); each string is one record, its fields in declaration
// order joined by ";", each field with "%", ";" and control characters
// written as %XX. One value per scope is written at once, so a reader in
// another process sees the old list or the new one, never a mixture. A
// string that is not a record of ten fields is skipped when read.
// The VIP warning text is the string "VIPWarningText" of kMachineKey; when
// it is absent or empty, kDefaultVIPWarningText.
//
// The plug-in preferences are read from the store when first asked for (and
// again on Reload); changes stay in memory until Store. Every operation
// takes the object's lock; the list handed out is a copy.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "soloframe/Framework/FrameworkExport.h"

struct FRAMEWORK_EXPORT PlugInPref {
  std::string product;       // the product text
  std::string internalName;  // the preference's identity
  std::string url;
  bool visible = true;
  bool hostsOnTVE = false;
  bool hostsOnTVR = false;
  bool reserved = false;       // the flag after the host flags
  std::string reservedText;    // the text after that flag
  bool apiDisabled = false;
  std::string scope;           // "Machine" or "User" as the writer set it

  bool operator==(const PlugInPref& other) const;
  bool operator!=(const PlugInPref& other) const { return !(*this == other); }
};

class FRAMEWORK_EXPORT MachinePlugInPreferences {
 public:
  // Every preference: the machine-wide ones, then the per-user ones.
  void GetPlugInPrefs(std::vector<PlugInPref>& list) const;
  // A machine-wide preference.
  void AddPlugIn(const PlugInPref& pref);
  // A per-user preference.
  void AddUserMachinePlugIn(const PlugInPref& pref);
  // The stored preference with the same internal name (machine-wide first)
  // takes the new values; false when there is none.
  bool ReplacePlugIn(const PlugInPref& pref);
  // Removes the stored preference with the same internal name; false when
  // there is none.
  bool RemovePlugIn(const PlugInPref& pref);

 private:
  friend class Preferences;
  mutable std::mutex lock_;
  std::vector<PlugInPref> machine_;
  std::vector<PlugInPref> user_;
};

class FRAMEWORK_EXPORT Preferences {
 public:
  static constexpr const char* kMachineKey = "HKEY_LOCAL_MACHINE\\Software\\Calpeno\\Preferences";
  static constexpr const char* kUserKey = "HKEY_CURRENT_USER\\Software\\Calpeno\\Preferences";
  static constexpr const char* kDefaultVIPWarningText =
      "This patient is a VIP. Open the records only when your work requires it; the access is audited.";

  static Preferences& Instance();

  std::string GetVIPWarningText() const;
  MachinePlugInPreferences& GetMachinePlugInPreferences();
  // Writes both lists to the store; false when the store cannot be written.
  bool Store(const MachinePlugInPreferences& prefs);
  // Reads the plug-in preferences from the store again, dropping changes
  // not stored.
  void Reload();

  // One record as stored, and back (false: not a record).
  static std::string EncodePlugInPref(const PlugInPref& pref);
  static bool DecodePlugInPref(const std::string& text, PlugInPref& pref);

 private:
  Preferences() = default;

  std::mutex lock_;
  bool loaded_ = false;
  MachinePlugInPreferences plugIns_;
};
