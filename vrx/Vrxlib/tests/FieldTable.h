// Test helper: a message class's field table as data, checked through the
// setters, the value tree (key and weight), the XML form and the getters.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "basekit/iostreams/OutputMemStream.h"
#include "vrx/Vrxlib/VrxMessage.h"
#include "xml/SOS/XmlUtils.h"

namespace VrxTest {

inline std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

template <class Message>
struct Field {
  void (Message::*set)(const ACE_CString&);
  const ACE_CString& (Message::*get)() const;  // null for write-only fields
  const char* key;
  int weight;
};

// "key:weight=text," for each child of a group of texts, in stored order.
inline std::string groupForm(const SOS::MultiElementValue& group) {
  std::string out;
  for (auto it = group.beginNoSort(); it != group.endNoSort(); ++it)
    out += str((*it)->key()) + ":" + std::to_string((*it)->weight()) + "=" +
           str((*it)->getSingle().value()) + ",";
  return out;
}

// The message's list as the XML text of an element named after its type,
// children in weight order.
inline std::string xmlForm(const Vrx::VrxMessage& message) {
  SOS::Element root(message.getType());
  root.value(message.getTaggedValueList());
  OutputMemStream out;
  SOS::XmlUtils::streamOut(root, out, SOS::XmlUtils::BY_WEIGHT);
  return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
}

// Every field: a fresh getter throws UnsetKey(key); set twice keeps one
// element of the key with the table's weight and the second value; the XML
// form carries each field as <key>value</key> in weight order.
template <class Message>
void checkFields(const char* type, bool lifeCritical, std::initializer_list<Field<Message>> fields,
                 bool encoded = false) {
  SCOPED_TRACE(type);
  Message message;
  EXPECT_EQ(str(message.getType()), type);
  EXPECT_EQ(str(Message::MYMESSAGETYPE), type);
  EXPECT_EQ(message.encoded(), encoded);
  EXPECT_EQ(message.getLifeCriticalFlag(), lifeCritical);
  for (const auto& field : fields) {
    SCOPED_TRACE(field.key);
    if (field.get) {
      try {
        (message.*field.get)();
        ADD_FAILURE() << "a fresh message has the field";
      } catch (const Vrx::UnsetKey& e) {
        EXPECT_EQ(str(e.getKey()), field.key);
      }
    }
    const std::string value = std::string("v-") + field.key;
    (message.*field.set)("first");
    (message.*field.set)(value.c_str());
    if (field.get) {
      EXPECT_EQ(str((message.*field.get)()), value);
    }
    const SOS::Element& element = message.getTaggedValueList().getElement(field.key);
    EXPECT_EQ(element.weight(), field.weight);
    EXPECT_EQ(str(element.getSingle().value()), value);
  }
  EXPECT_EQ(message.getTaggedValueList().size(), static_cast<int>(fields.size()));

  const std::string xml = xmlForm(message);
  std::vector<Field<Message>> byWeight(fields);
  std::stable_sort(byWeight.begin(), byWeight.end(),
                   [](const auto& a, const auto& b) { return a.weight < b.weight; });
  size_t position = 0;
  int lastWeight = -1;
  for (const auto& field : byWeight) {
    const std::string tag =
        "<" + std::string(field.key) + ">v-" + field.key + "</" + field.key + ">\r\n";
    const size_t found = xml.find(tag);
    ASSERT_NE(found, std::string::npos) << tag << " in " << xml;
    if (field.weight != lastWeight) {
      EXPECT_GE(found, position) << field.key << " out of order";
    }
    position = found;
    lastWeight = field.weight;
  }
  const Vrx::VrxMessage& base = message;
  EXPECT_THROW(base.downcast(), const Message*);
}

}  // namespace VrxTest
