/*
 * Gives ACE's section handles a registry meaning: each handle this code makes wraps an internal
 * key holding a full registry path and a read-only flag. A call unwraps its handle with a checked
 * cast, joins a subsection name onto the path where there is one, and passes the result to
 * Platform::Registry by path, so no operating system handle is held between calls. Setters and
 * remove_value pass through one gate that refuses read-only sections, while remove_section makes
 * the same test itself. Getters share one read helper and then check the stored type. Results are
 * ACE style: 0 for success, -1 for failure, and 1 from the enumerators when the index is past the
 * end.
 */
#include "basekit/OS/CalpenoWin32Registry.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/Registry.h"

namespace {

// A section: the full path of its registry key and whether it may be
// written through.
class RegistrySectionKey : public ACE_Section_Key_Internal {
 public:
  // The path is stored as text and is not checked here, so a section can outlive its registry key;
  // later calls through it then work on whatever that path names at the time.
  RegistrySectionKey(const std::string& path, bool readOnly) : path_(path), readOnly_(readOnly) {}
  const std::string& path() const { return path_; }
  bool readOnly() const { return readOnly_; }

 private:
  std::string path_;
  bool readOnly_;
};

// Joins with one backslash: "Root\A" and "B\C" give "Root\A\B\C". An empty sub returns the path
// unchanged, which avoids a trailing backslash. The pointer must not be null, so callers test it
// first.
std::string Child(const std::string& path, const char* sub) {
  const std::string name(sub);
  return name.empty() ? path : path + "\\" + name;
}

}  // namespace

CalpenoWin32Registry::CalpenoWin32Registry(const std::string& rootKey) {
  // ACE's section key counts references to the internal key and deletes it with the last one, so
  // nothing here frees it. The root is writable, and creating it touches no registry key.
  root_ = ACE_Configuration_Section_Key(new RegistrySectionKey(rootKey, false));
}

CalpenoWin32Registry::~CalpenoWin32Registry() = default;

namespace {

// The cast is dynamic because a caller may pass a section that belongs to another
// ACE_Configuration class. Such a section, or a null pointer, yields null, which callers must test
// before use.
const RegistrySectionKey* Section(ACE_Section_Key_Internal* internal) {
  return dynamic_cast<const RegistrySectionKey*>(internal);
}

}  // namespace

std::string CalpenoWin32Registry::section_path(const ACE_Configuration_Section_Key& key) {
  const RegistrySectionKey* section = Section(get_internal_key(key));
  return section ? section->path() : std::string();
}

int CalpenoWin32Registry::open_section(const ACE_Configuration_Section_Key& base, const ACE_TCHAR* sub_section,
                                       bool create, ACE_Configuration_Section_Key& result) {
  // The null test has to come first, since validate_name reads the string. The argument 1 lets the
  // name contain backslashes, so a nested path can be opened in one call.
  if (!sub_section || validate_name(sub_section, 1) != 0) return -1;
  const RegistrySectionKey* section = Section(get_internal_key(base));
  if (!section) return -1;
  const std::string path = Child(section->path(), sub_section);
  // One condition covers both modes: with create set the key is made if needed, otherwise it must
  // already exist. The errno chosen below follows the same split, EACCES for a failed creation and
  // ENOENT for an absent key.
  if (create ? !Platform::Registry::CreateKey(path) : !Platform::Registry::KeyExists(path)) {
    errno = create ? EACCES : ENOENT;
    return -1;
  }
  // The nothrow form turns lack of memory into -1 with ENOMEM, in keeping with the int results of
  // this interface. A key created above stays in the registry in that case.
  RegistrySectionKey* key = new (std::nothrow) RegistrySectionKey(path, false);
  if (!key) {
    errno = ENOMEM;
    return -1;
  }
  result = ACE_Configuration_Section_Key(key);
  return 0;
}

int CalpenoWin32Registry::open_section_readonly(const ACE_Configuration_Section_Key& base,
                                                const ACE_TCHAR* sub_section,
                                                ACE_Configuration_Section_Key& result) {
  if (!sub_section || validate_name(sub_section, 1) != 0) return -1;
  const RegistrySectionKey* section = Section(get_internal_key(base));
  if (!section) return -1;
  const std::string path = Child(section->path(), sub_section);
  // There is no creating branch here, so opening a section this way leaves the registry unchanged
  // even when the key is absent.
  if (!Platform::Registry::KeyExists(path)) {
    errno = ENOENT;
    return -1;
  }
  // The true flag is what later makes Writable and remove_section refuse this section.
  RegistrySectionKey* key = new (std::nothrow) RegistrySectionKey(path, true);
  if (!key) {
    errno = ENOMEM;
    return -1;
  }
  result = ACE_Configuration_Section_Key(key);
  return 0;
}

int CalpenoWin32Registry::remove_section(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* sub_section,
                                         bool recursive) {
  // Without the second argument validate_name rejects backslashes, so a removal names a direct
  // child of the section, unlike the open calls, which accept paths.
  if (!sub_section || validate_name(sub_section) != 0) return -1;
  const RegistrySectionKey* section = Section(get_internal_key(key));
  if (!section) return -1;
  if (section->readOnly()) {
    errno = EACCES;
    return -1;
  }
  const std::string path = Child(section->path(), sub_section);
  // A non-recursive removal refuses a key that still has subkeys. Values alone do not stop it.
  if (!recursive && !Platform::Registry::SubKeys(path).empty()) return -1;
  return Platform::Registry::DeleteKey(path) ? 0 : -1;
}

// Callers count index up from 0 until the result is 1. The names are read afresh on each call, so
// adding or removing values during the loop can shift positions and make it skip or repeat one.
int CalpenoWin32Registry::enumerate_values(const ACE_Configuration_Section_Key& key, int index, ACE_TString& name,
                                           VALUETYPE& type) {
  const RegistrySectionKey* section = Section(get_internal_key(key));
  if (!section || index < 0) return -1;
  const std::vector<std::string> names = Platform::Registry::ValueNames(section->path());
  // With three names, indexes 0 to 2 are valid and 3 returns 1. The cast is sound because negative
  // indexes were turned away above.
  if (static_cast<size_t>(index) >= names.size()) return 1;
  name = names[static_cast<size_t>(index)].c_str();
  // The type needs a second read, so a value deleted since the names were listed gives -1, with
  // name already overwritten.
  return find_value(key, name.c_str(), type) == 0 ? 0 : -1;
}

// Works by index like enumerate_values, over the direct subkeys; name receives the subkey's own
// name, which can be passed back to open_section with the same base.
int CalpenoWin32Registry::enumerate_sections(const ACE_Configuration_Section_Key& key, int index,
                                             ACE_TString& name) {
  const RegistrySectionKey* section = Section(get_internal_key(key));
  if (!section || index < 0) return -1;
  const std::vector<std::string> names = Platform::Registry::SubKeys(section->path());
  if (static_cast<size_t>(index) >= names.size()) return 1;
  name = names[static_cast<size_t>(index)].c_str();
  return 0;
}

namespace {

// The section a write goes to; null (errno set) when it must not.
const RegistrySectionKey* Writable(ACE_Section_Key_Internal* internal) {
  // A foreign section also comes back as null here, but errno is set just for the read-only case.
  const RegistrySectionKey* section = Section(internal);
  if (section && section->readOnly()) {
    errno = EACCES;
    return nullptr;
  }
  return section;
}

}  // namespace

int CalpenoWin32Registry::set_string_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                                           const ACE_TString& value) {
  if (validate_value_name(name) != 0) return -1;
  const RegistrySectionKey* section = Writable(get_internal_key(key));
  if (!section) return -1;
  // The value is handed over as a C string, so text after an embedded null character is not
  // written.
  return Platform::Registry::SetString(section->path(), name, value.c_str()) ? 0 : -1;
}

int CalpenoWin32Registry::set_integer_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                                            u_int value) {
  if (validate_value_name(name) != 0) return -1;
  const RegistrySectionKey* section = Writable(get_internal_key(key));
  if (!section) return -1;
  return Platform::Registry::SetDWord(section->path(), name, value) ? 0 : -1;
}

int CalpenoWin32Registry::set_binary_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                                           const void* data, size_t length) {
  // Null data is accepted together with length 0, which stores an empty binary value; null with
  // any other length would make the copy below read from a null pointer.
  if (validate_value_name(name) != 0 || (!data && length != 0)) return -1;
  const RegistrySectionKey* section = Writable(get_internal_key(key));
  if (!section) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const std::vector<uint8_t> copy(bytes, bytes + length);
  return Platform::Registry::SetValue(section->path(), name, Platform::RegistryValue::FromBinary(copy)) ? 0 : -1;
}

namespace {

// Shared by the three getters and find_value. An empty optional covers a foreign section, a null
// name and a failed read alike, so callers cannot tell these apart. Read-only sections are
// accepted, since nothing is written.
std::optional<Platform::RegistryValue> Read(ACE_Section_Key_Internal* internal, const ACE_TCHAR* name) {
  const RegistrySectionKey* section = Section(internal);
  if (!section || !name) return std::nullopt;
  return Platform::Registry::GetValue(section->path(), name);
}

}  // namespace

int CalpenoWin32Registry::get_string_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                                           ACE_TString& value) {
  const auto read = Read(get_internal_key(key), name);
  // Both string types are accepted, matching find_value, which reports either as STRING. On a
  // mismatch value keeps its old content.
  if (!read || (read->type != Platform::RegistryType::String && read->type != Platform::RegistryType::ExpandString))
    return -1;
  value = read->text.c_str();
  return 0;
}

int CalpenoWin32Registry::get_integer_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                                            u_int& value) {
  const auto read = Read(get_internal_key(key), name);
  if (!read || read->type != Platform::RegistryType::DWord) return -1;
  value = read->dword;
  return 0;
}

int CalpenoWin32Registry::get_binary_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                                           void*& data, size_t& length) {
  const auto read = Read(get_internal_key(key), name);
  if (!read || read->type != Platform::RegistryType::Binary) return -1;
  // An empty value still gets a one-byte buffer, so the caller receives a real array to delete[]
  // while length says 0.
  auto* copy = new (std::nothrow) unsigned char[read->binary.empty() ? 1 : read->binary.size()];
  if (!copy) {
    errno = ENOMEM;
    return -1;
  }
  if (!read->binary.empty()) std::memcpy(copy, read->binary.data(), read->binary.size());
  // The outputs are set after the last step that can fail, so on -1 the caller's data and length
  // are untouched and there is nothing to free.
  data = copy;
  length = read->binary.size();
  return 0;
}

int CalpenoWin32Registry::find_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                                     VALUETYPE& type) {
  const auto read = Read(get_internal_key(key), name);
  if (!read) return -1;
  switch (read->type) {
    case Platform::RegistryType::String:
    case Platform::RegistryType::ExpandString:
      type = STRING;
      break;
    case Platform::RegistryType::DWord:
      type = INTEGER;
      break;
    case Platform::RegistryType::Binary:
      type = BINARY;
      break;
    default:
      // A registry type with no ACE counterpart still counts as found: the result is 0 with type
      // INVALID, so an enumeration carries on past it.
      type = INVALID;
      break;
  }
  return 0;
}

int CalpenoWin32Registry::remove_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name) {
  // Checked here because this method, unlike the setters, does not call validate_value_name.
  if (!name) return -1;
  const RegistrySectionKey* section = Writable(get_internal_key(key));
  if (!section) return -1;
  return Platform::Registry::DeleteValue(section->path(), name) ? 0 : -1;
}
