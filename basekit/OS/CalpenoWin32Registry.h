// CalpenoWin32Registry: ACE's configuration interface over the registry
// store (platform/Registry.h), rooted at one registry key, with one more
// operation: open_section_readonly, which opens an existing key for reading
// only and never creates one.
//
// Sections are registry keys below the root ("Sub\\Deeper" paths allowed);
// string values are string values, integer values DWORD values and binary
// values binary ones. Writing through a section opened read-only fails
// with -1 and errno EACCES. As with ACE's own configurations, a value read as
// binary data is returned in a buffer that the caller deletes with delete[].
#pragma once

#include <ace/Configuration.h>

#include <string>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT CalpenoWin32Registry : public ACE_Configuration {
 public:
  // rootKey: a full registry key path, such as
  // "HKEY_LOCAL_MACHINE\\SOFTWARE\\Calpeno". Nothing is created until a
  // section is opened with create set or a value is written.
  explicit CalpenoWin32Registry(const std::string& rootKey);
  ~CalpenoWin32Registry() override;

  int open_section(const ACE_Configuration_Section_Key& base, const ACE_TCHAR* sub_section, bool create,
                   ACE_Configuration_Section_Key& result) override;
  int remove_section(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* sub_section,
                     bool recursive) override;
  int enumerate_values(const ACE_Configuration_Section_Key& key, int index, ACE_TString& name,
                       VALUETYPE& type) override;
  int enumerate_sections(const ACE_Configuration_Section_Key& key, int index, ACE_TString& name) override;
  int set_string_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                       const ACE_TString& value) override;
  int set_integer_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name, u_int value) override;
  int set_binary_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name, const void* data,
                       size_t length) override;
  int get_string_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name,
                       ACE_TString& value) override;
  int get_integer_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name, u_int& value) override;
  int get_binary_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name, void*& data,
                       size_t& length) override;
  int find_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name, VALUETYPE& type) override;
  int remove_value(const ACE_Configuration_Section_Key& key, const ACE_TCHAR* name) override;

  // Opens the existing key base\sub_section for reading only: 0 and result
  // filled, or -1 when the name is not valid, base is not a section of this
  // kind, or the key does not exist (errno ENOENT); -1 with errno ENOMEM when
  // no section key can be made.
  virtual int open_section_readonly(const ACE_Configuration_Section_Key& base, const ACE_TCHAR* sub_section,
                                    ACE_Configuration_Section_Key& result);

  // The registry key a section stands for; empty for a foreign section.
  std::string section_path(const ACE_Configuration_Section_Key& key);
};
