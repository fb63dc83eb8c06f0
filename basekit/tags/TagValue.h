// TagValue: the value of a DICOM tag as a list of texts; TagString holds the
// texts (each in a shared pointer) in the order they were set.
#pragma once

#include <ace/Null_Mutex.h>
#include <ace/SString.h>

#include <list>

#include "basekit/Base/SmartPtr.h"
#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT TagValue {
 public:
  TagValue() {}
  TagValue(const TagValue&) {}
  TagValue& operator=(const TagValue&) { return *this; }
  virtual ~TagValue();

  virtual void setValue(const char* text) = 0;
  virtual const ACE_CString& front() const = 0;
  virtual int size() const = 0;
};

class BASEKIT_EXPORT TagString : public TagValue {
 public:
  typedef Calpeno::SmartPtr<ACE_CString, Calpeno::BasicDelete<ACE_CString>, ACE_Null_Mutex> Text;
  typedef std::list<Text>::const_iterator const_iterator;

  TagString() {}

  // Appends a copy of the text (a null text as empty).
  void setValue(const char* text) override;
  // The first text; an empty text when none was set.
  const ACE_CString& front() const override;
  int size() const override { return static_cast<int>(values_.size()); }
  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }

 private:
  // Copies make an empty list.
  TagString(const TagString&) : TagValue() {}

  std::list<Text> values_;
};
