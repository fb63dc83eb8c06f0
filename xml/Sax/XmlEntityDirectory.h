// The external entities of a document, by the system identifier under which
// the document declares them. The parser takes every external entity from
// here and nowhere else (no file or network access); each entry can be read
// once, since its input source goes to the parser.
#pragma once

#include <ace/SString.h>

#include <map>

#include "xml/XmlExport.h"

class XmlInputSource;

class XML_EXPORT XmlEntityDirectory {
 public:
  XmlEntityDirectory();
  // Deletes the sources of the entries marked owned (each once).
  ~XmlEntityDirectory();
  XmlEntityDirectory(const XmlEntityDirectory&) = delete;
  XmlEntityDirectory& operator=(const XmlEntityDirectory&) = delete;

  // Maps name to source; a name mapped already gets the new entry. A replaced
  // source that the directory owned is deleted unless another entry still
  // holds it.
  void addEntry(const ACE_CString& name, XmlInputSource* source, bool owned);
  void addEntry(const ACE_CString& name, XmlInputSource& source);
  // The source of that exact name, or null.
  XmlInputSource* entry(const ACE_CString& name) const;
  unsigned long nbEntries() const { return static_cast<unsigned long>(entries_.size()); }

 private:
  struct Entry {
    XmlInputSource* source;
    bool owned;
  };
  std::map<ACE_CString, Entry> entries_;
};
