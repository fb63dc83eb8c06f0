// A SAX attribute list built by hand from narrow texts (Latin-1), for code
// that hands attributes to parser handlers itself. Look-ups by name find the
// first entry of that name.
#pragma once

#include <xercesc/sax/AttributeList.hpp>

#include <string>
#include <vector>

#include "xml/XmlExport.h"

class XML_EXPORT XmlAttributeList : public xercesc::AttributeList {
 public:
  XmlAttributeList();
  ~XmlAttributeList() override;

  // Appends one attribute.
  void add(const char* name, const char* type, const char* value);

  XMLSize_t getLength() const override;
  // Null when index is not below getLength().
  const XMLCh* getName(const XMLSize_t index) const override;
  const XMLCh* getType(const XMLSize_t index) const override;
  const XMLCh* getValue(const XMLSize_t index) const override;
  // Null when no entry has that name.
  const XMLCh* getType(const XMLCh* const name) const override;
  const XMLCh* getValue(const XMLCh* const name) const override;
  const XMLCh* getValue(const char* const name) const override;

 private:
  struct Entry {
    std::u16string name;
    std::u16string type;
    std::u16string value;
  };
  const Entry* find(const std::u16string& name) const;

  std::vector<Entry> entries_;
};
