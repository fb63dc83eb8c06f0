/*
 * Appends copied texts to a tag's list and returns the first, or a static empty text.
 */
#include "basekit/tags/TagValue.h"

TagValue::~TagValue() = default;

void TagString::setValue(const char* text) {
  values_.push_back(Text(new ACE_CString(text ? text : "")));
}

const ACE_CString& TagString::front() const {
  static const ACE_CString empty;
  return values_.empty() ? empty : *values_.front();
}
