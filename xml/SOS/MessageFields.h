// Message classes that fill their text fields from the attributes of a
// value-tree element describe those fields as a table, and one helper reads
// them, runs the class's child reading, and logs a failure in the class's own
// words. A class keeps its log text and message number; adding a class is
// adding a table.
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <exception>

#include "platform/Log.h"
#include "xml/SOS/Element.h"

namespace SOS {

// One attribute of a message class and the member it fills.
template <class Message>
struct MessageField {
  const char* name;
  ACE_CString Message::*member;
};

// Reads every field of the table in order (a missing attribute leaves its
// field empty), then calls readChildren(). Answers whether the last field of
// the table was present, so a class lists the attribute whose presence it
// reports last. An exception while reading is logged with number
// `logNumber` and `failureText` (one %C: the exception's text) and gives
// false; what was read before stays.
template <class Message, size_t N, class Children>
bool ReadMessageFields(const Element& element, Message& message, const MessageField<Message> (&fields)[N],
                       unsigned logNumber, const char* failureText, Children&& readChildren) {
  bool found = true;
  try {
    for (const MessageField<Message>& field : fields) message.*(field.member) = element.getAttributeValue(field.name, found);
    readChildren();
    return found;
  } catch (const std::exception& e) {
    CALPENO_LOG_ID(logNumber, LM_ERROR, failureText, e.what());
    return false;
  }
}

template <class Message, size_t N>
bool ReadMessageFields(const Element& element, Message& message, const MessageField<Message> (&fields)[N],
                       unsigned logNumber, const char* failureText) {
  return ReadMessageFields(element, message, fields, logNumber, failureText, [] {});
}

}  // namespace SOS
