// The ordered attribute list that the XML emitter's start tags take and that
// the SAX layer hands to builders. Attributes keep the order in which they
// were pushed; pushing a name twice keeps both, and look-ups by name find the
// first. Returned pointers point into the list and stay valid until the list
// changes or goes away.
#pragma once

#include <ace/SString.h>

#include <vector>

#include "xml/XmlExport.h"

class XML_EXPORT XmlAttributes {
 public:
  XmlAttributes();
  virtual ~XmlAttributes();

  virtual unsigned int getLength() const;
  // Null when index is not below getLength().
  virtual const char* getName(unsigned int index) const;
  // Null when no attribute has that name (exact byte comparison).
  virtual const char* getType(const char* name) const;
  virtual const char* getType(unsigned int index) const;
  virtual const char* getValue(const char* name) const;
  virtual const char* getValue(unsigned int index) const;

  void clear();
  void push(const char* name, const char* type, const char* value);
  // Numbers are rendered as the XML writer renders them (xml/Writer/XmlNumberText.h).
  void push(const char* name, const char* type, int value, unsigned radix);
  void push(const char* name, const char* type, unsigned int value, unsigned radix);
  void push(const char* name, const char* type, long value, unsigned radix);
  void push(const char* name, const char* type, unsigned long value, unsigned radix);
  void push(const char* name, const char* type, float value);
  void push(const char* name, const char* type, double value);

 private:
  struct Attribute {
    ACE_CString name;
    ACE_CString type;
    ACE_CString value;
  };
  const Attribute* find(const char* name) const;

  std::vector<Attribute> attributes_;
};
