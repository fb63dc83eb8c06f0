// The registry store: hierarchical keys holding named, typed values, kept as
// plain text files in a directory tree under one root (CALPENO_REGISTRY_ROOT,
// default /var/lib/calpeno/registry). It stands where the system keeps its
// settings under HKLM "SOFTWARE\Calpeno" and in the per-user hive.
//
// Key paths are backslash-separated and begin with a hive:
//   "HKEY_LOCAL_MACHINE\SOFTWARE\Calpeno"   (or "HKLM\SOFTWARE\Calpeno")
//   "HKEY_CURRENT_USER\Software\Calpeno"    (or "HKCU\...")
// The machine hives (HKLM, HKCR) lie below the root, made by root (mode 0755,
// or 2775 for the administrators' group that $CALPENO_ADMIN_GROUP names,
// default "calpeno-admin", when it exists and is not the service group) or
// by the owner of a root nobody else may write, never by the first user who
// writes into a shared root; a machine hive that any other account or group
// may write is refused, and so is a key folder or values file below it that
// belongs to an account other than root, the store's owner or one that is a
// member of the administrators' group when it is read. The user hive is a
// 0700 folder of the user's own in $XDG_CONFIG_HOME (or ~/.config)
// "/calpeno/registry", or below a root that is the user's alone (a test's
// scoped root holds both). Every read and write checks the hive's owner and
// mode first: a hive another account could have planted is refused (logged,
// read as empty, not written).
// Key and value names compare case-insensitively and keep the case they were
// created with. The empty value name is the key's default value.
//
// Every write replaces the key's file atomically (write, fsync, rename) under
// the hive's lock, which serialises writers across threads and processes, so
// concurrent writers lose nothing and a reader never sees half a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace Platform {

enum class RegistryType : uint32_t {
  String = 1,       // REG_SZ
  ExpandString = 2, // REG_EXPAND_SZ
  Binary = 3,       // REG_BINARY
  DWord = 4,        // REG_DWORD
  MultiString = 7,  // REG_MULTI_SZ
  QWord = 11,       // REG_QWORD
};

struct PLATFORM_EXPORT RegistryValue {
  RegistryType type = RegistryType::String;
  std::string text;                  // String, ExpandString
  uint32_t dword = 0;                // DWord
  uint64_t qword = 0;                // QWord
  std::vector<uint8_t> binary;       // Binary
  std::vector<std::string> strings;  // MultiString

  static RegistryValue FromString(const std::string& s, RegistryType t = RegistryType::String);
  static RegistryValue FromDWord(uint32_t v);
  static RegistryValue FromQWord(uint64_t v);
  static RegistryValue FromBinary(const std::vector<uint8_t>& v);
  static RegistryValue FromMultiString(const std::vector<std::string>& v);
  bool operator==(const RegistryValue& other) const;
};

namespace Registry {

// The root directory in force (CALPENO_REGISTRY_ROOT is read on every call,
// so tests may point it elsewhere).
PLATFORM_EXPORT std::string Root();

PLATFORM_EXPORT bool KeyExists(const std::string& key);
// Creates the key and any missing parents; true when it exists afterwards.
PLATFORM_EXPORT bool CreateKey(const std::string& key);
// Deletes the key with its subkeys and values; false when it did not exist.
PLATFORM_EXPORT bool DeleteKey(const std::string& key);
// Names of the direct subkeys and of the values, in their stored case, sorted.
PLATFORM_EXPORT std::vector<std::string> SubKeys(const std::string& key);
PLATFORM_EXPORT std::vector<std::string> ValueNames(const std::string& key);

// Empty when the key or the value does not exist.
PLATFORM_EXPORT std::optional<RegistryValue> GetValue(const std::string& key, const std::string& name);
// Creates the key when missing. False when the store cannot be written, or
// when the key's folders or values file are ones a reader refuses (in a
// machine hive: not the administrators'), whoever writes, root included;
// the same refusal is logged.
PLATFORM_EXPORT bool SetValue(const std::string& key, const std::string& name,
                              const RegistryValue& value);
PLATFORM_EXPORT bool DeleteValue(const std::string& key, const std::string& name);

// Typed shortcuts: empty when missing or of another type.
PLATFORM_EXPORT std::optional<std::string> GetString(const std::string& key, const std::string& name);
PLATFORM_EXPORT std::optional<uint32_t> GetDWord(const std::string& key, const std::string& name);
PLATFORM_EXPORT bool SetString(const std::string& key, const std::string& name, const std::string& value);
PLATFORM_EXPORT bool SetDWord(const std::string& key, const std::string& name, uint32_t value);

// Where a key lives on disk: its directory and, inside it, the file that holds
// its values (replaced by rename on every write). Empty when the path names
// no hive. For watchers of a key.
PLATFORM_EXPORT std::string KeyDirectory(const std::string& key);
constexpr const char* kValuesFileName = "values.reg";

// The most strings a multi-string value may hold: a longer one is refused by
// SetValue (which logs why) rather than stored and then never read back.
constexpr size_t kMaxMultiStrings = size_t(1) << 20;

}  // namespace Registry
}  // namespace Platform
