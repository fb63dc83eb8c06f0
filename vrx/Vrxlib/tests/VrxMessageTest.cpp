/*
 * Pins down the shared base of messages and transports: the texts of exceptions, how a message
 * stores, replaces and reads tagged values, and the defaults of a transport. Two small subclasses
 * make the bases usable here, one by opening protected operations, the other by filling in the
 * virtual methods. Much of the checking is about which exception a reader throws: broadly,
 * UnsetKey when a key is not there and UnsetValue when it is there without a usable text, with
 * exceptions noted at the transport parameters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrx/Vrxlib/VrxMessage.h"
#include "vrx/Vrxlib/VrxTransport.h"

namespace {

using Vrx::AttributeList;
using Vrx::UnsetKey;
using Vrx::UnsetValue;

// Copies by length, so a NUL inside the text is kept and would show up in a comparison.
std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

// Opens the protected operations to the tests.
class TestMessage : public Vrx::VrxMessage {
 public:
  // FreshMessage reads these two arguments back through getType and getLifeCriticalFlag.
  TestMessage() : VrxMessage("TestMessage", true) {}
  // Throws a pointer to the concrete type, so a handler for const TestMessage* recovers the class
  // from a base reference. The pointer owns nothing and is valid only as long as the message
  // lives.
  void downcast() const override { throw this; }
  using VrxMessage::add;
  using VrxMessage::addGroup;
  using VrxMessage::addNullValue;
  using VrxMessage::get;
  using VrxMessage::getNestedStringList;
  using VrxMessage::getNestedStringPairs;
  using VrxMessage::getStringList;
  using VrxMessage::getStringMap;
  using VrxMessage::setTaggedValueList;
};

// The reference points into the message's own list, so it must not be used after the message is
// gone.
const SOS::Element& element(const Vrx::VrxMessage& message, const char* key) {
  return message.getTaggedValueList().getElement(key);
}

// Puts a comma after each text, the last one too, so an empty list ("") differs from a list with
// one empty text (",").
std::string join(const Vrx::StringList& texts) {
  std::string out;
  for (const auto& text : texts) out += str(text) + ",";
  return out;
}

TEST(VrxException, WhatTexts) {
  // Holding the base class by value slices the derived exceptions. The full text must survive
  // that, so what() has to work from data kept in the base and not from an override.
  struct Case {
    Vrx::VrxException exception;
    const char* what;
  } cases[] = {
      {Vrx::VrxException(), "VRXException: "},
      {Vrx::TypeMismatch(), "VRXException: TypeMismatch"},
      {Vrx::InvalidIterator(), "VRXException: InvalidIterator"},
      {Vrx::UnsetKey("PatientName"), "VRXException: UnsetKey: PatientName"},
      {Vrx::UnsetValue(), "VRXException: UnsetValue"},
      {Vrx::UnsetValue("x00100010"), "VRXException: UnsetValue for tag: x00100010"},
      {Vrx::ParsingError("<Message>", "unclosed tag"),
       "VRXException: ParsingError: unclosed tag: <Message>"},
      {Vrx::TransportError("HTTP", "http://pacs:80/vrx", 403, "Forbidden"),
       "VRXException: TransportError: HTTP: http://pacs:80/vrx: 403: Forbidden"},
      {Vrx::TransportError("HTTP", "id", 0xFFFFFFFFu, "m"),
       "VRXException: TransportError: HTTP: id: -1: m"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.exception.what(), c.what);

  // The code comes back unsigned from getErrorCode, although the text prints it as signed:
  // 0xFFFFFFFF appears as -1 in the table above.
  Vrx::TransportError error("HTTP", "conn", 10053, "aborted");
  EXPECT_EQ(str(error.getTransportType()), "HTTP");
  EXPECT_EQ(str(error.getTransportIndentifier()), "conn");
  EXPECT_EQ(error.getErrorCode(), 10053u);
  EXPECT_EQ(str(error.getErrorMessage()), "aborted");
  Vrx::TransportError copy = error;
  EXPECT_STREQ(copy.what(), error.what());
  EXPECT_EQ(str(Vrx::UnsetKey("k").getKey()), "k");
  Vrx::ParsingError parsing("m", "e");
  EXPECT_EQ(str(parsing.getFailedMessage()), "m");
  EXPECT_EQ(str(parsing.getParsingError()), "e");
}

TEST(VrxMessage, FreshMessage) {
  TestMessage message;
  EXPECT_EQ(str(message.getType()), "TestMessage");
  EXPECT_TRUE(message.getLifeCriticalFlag());
  EXPECT_FALSE(message.encoded());
  EXPECT_EQ(message.getTaggedValueList().size(), 0);
  EXPECT_EQ(str(message.getErrCode()), "");
  message.setErrCode("E1");
  EXPECT_EQ(str(message.getErrCode()), "E1");
  // The exception names the key that was asked for, so a handler can report it.
  try {
    message.get("Missing");
    FAIL();
  } catch (const UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "Missing");
  }
  const Vrx::VrxMessage& base = message;
  // Called through the base type, so this also checks that the call reaches the override in
  // TestMessage.
  EXPECT_THROW(base.downcast(), const TestMessage*);
}

TEST(VrxMessage, SetReplacesTextKeepsWeightAndAccumulatesAttributes) {
  TestMessage message;
  message.set("Field", "one", 5, AttributeList{{"a", "1"}});
  // Replaces the text but keeps the weight 5 from the first call, ignoring 9. Attributes are
  // appended without a check for duplicates, which leaves two equal entries.
  message.set("Field", "two", 9, AttributeList{{"a", "1"}});
  EXPECT_EQ(message.getTaggedValueList().size(), 1);
  EXPECT_EQ(str(message.get("Field")), "two");
  const SOS::Element& field = element(message, "Field");
  EXPECT_EQ(field.weight(), 5);
  ASSERT_EQ(field.attributeSize(), 2u);  // the same attribute twice
  EXPECT_EQ(str(field.attributes()[1].first), "a");

  // A nested list is replaced by the text.
  SOS::MultiElementValue& group = message.addGroup("Group", 3);
  group.addSingle("Inner", AttributeList(), 0).set("x");
  // The key exists but holds a group and no single text, hence UnsetValue and not UnsetKey.
  EXPECT_THROW(message.get("Group"), UnsetValue);
  message.set("Group", "flat", 3);
  EXPECT_EQ(str(message.get("Group")), "flat");
}

TEST(VrxMessage, NullValuesAndMissingValues) {
  TestMessage message;
  // A null value reads as an empty text, while an element without a value throws. A reader of
  // plain text can't tell a null value from an empty one.
  message.addNullValue("Null", 1, AttributeList{{"code", "7"}});
  EXPECT_EQ(str(message.get("Null")), "");
  EXPECT_EQ(element(message, "Null").attributeSize(), 1u);
  message.getTaggedValueList().addElement("Empty", AttributeList(), 2);  // no value at all
  EXPECT_THROW(message.get("Empty"), UnsetValue);
  EXPECT_THROW(message.get("Nothing"), UnsetKey);
}

TEST(VrxMessage, DuplicateKeysReadInInsertionOrder) {
  TestMessage message;
  // Unlike set, add does not look for an existing key: three calls make three elements.
  for (const char* text : {"first", "second", "third"}) message.add("Dup", text, 4);
  message.add("Aaa", "other", 1);
  message.set("Zzz", "z", 2);  // a keyed operation sorts the list by key
  // The sort must be stable, or the three equal keys could change places and get would no longer
  // return "first".
  EXPECT_EQ(str(message.get("Dup")), "first");
  EXPECT_EQ(join(message.getStringList("Dup")), "first,second,third,");
  // Three Dup elements plus Aaa and Zzz make 5.
  EXPECT_EQ(message.getTaggedValueList().size(), 5);

  message.addGroup("Dup", 4);
  // One group among the texts fails the whole call; it is not skipped as a plain text is by the
  // nested readers.
  EXPECT_THROW(message.getStringList("Dup"), UnsetValue);
  try {
    message.getStringList("Absent");
    FAIL();
  } catch (const UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "Absent");
  }
}

TEST(VrxMessage, NestedListReaders) {
  TestMessage message;
  for (const char* name : {"alpha", "beta"}) {
    SOS::MultiElementValue& row = message.addGroup("Row", 1);
    row.addSingle("Name", AttributeList(), 0).set(name);
    row.addSingle("Value", AttributeList(), 1).set((std::string(name) + "-v").c_str());
  }
  message.add("Row", "not a group", 1);  // skipped by the nested readers
  EXPECT_EQ(join(message.getNestedStringList("Row", "Name")), "alpha,beta,");
  // Takes the list to search as an argument, and pairs the two named fields of each Row group.
  AttributeList pairs =
      message.getNestedStringPairs(message.getTaggedValueList(), "Row", "Name", "Value");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(str(pairs[1].first), "beta");
  EXPECT_EQ(str(pairs[1].second), "beta-v");
  try {
    // The Row groups exist but lack the inner field, so the exception names the inner key and not
    // "Row".
    message.getNestedStringList("Row", "Missing");
    FAIL();
  } catch (const UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "Missing");
  }

  TestMessage mapMessage;
  SOS::MultiElementValue& map = mapMessage.addGroup("Map", 1);
  // The repeated k2 must be kept: the result has three entries, two of them under k2, and its
  // order by key puts k1 first.
  for (const char* key : {"k2", "k1", "k2"}) {
    SOS::MultiElementValue& item = map.addMultiElement("Item", AttributeList(), 0);
    item.addSingle("K", AttributeList(), 0).set(key);
    item.addSingle("V", AttributeList(), 1).set("v");
  }
  Vrx::StringMap result =
      mapMessage.getStringMap(mapMessage.getTaggedValueList(), "Map", "Item", "K", "V");
  EXPECT_EQ(result.size(), 3u);
  EXPECT_EQ(result.count("k2"), 2u);
  EXPECT_EQ(str(result.begin()->first), "k1");
  // A plain text under the outer key makes getStringMap throw even though a good Map group
  // precedes it; getNestedStringList skips such an element.
  mapMessage.add("Map", "text", 1);
  EXPECT_THROW(mapMessage.getStringMap(mapMessage.getTaggedValueList(), "Map", "Item", "K", "V"),
               UnsetValue);
}

TEST(VrxMessage, TransportParameters) {
  TestMessage local;
  // Without the container the full list is simply empty, but asking for one parameter throws, and
  // the exception names the container and not COOKIE.
  EXPECT_TRUE(local.getTransportParameters().empty());
  try {
    local.getTransportParameter("COOKIE");
    FAIL();
  } catch (const UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "TRANSPORTPARAMETERS");
  }

  TestMessage received;
  SOS::MultiElementValue& parameters =
      received.addGroup(Vrx::VrxTransport::TRANSPORTPARAMETERS, 0);
  parameters.addSingle("TRANSPORTTYPE", AttributeList(), 0).set("HTTP");
  parameters.addSingle("COOKIE", AttributeList(), 0).set("session=1");
  parameters.addSingle("COOKIE", AttributeList(), 0).set("lang=en");
  parameters.addMultiElement("HEADER", AttributeList(), 0);  // not a text: skipped
  EXPECT_EQ(str(received.getTransportParameter("TRANSPORTTYPE")), "HTTP");
  // Of two parameters with the same name the first one added is returned.
  EXPECT_EQ(str(received.getTransportParameter("COOKIE")), "session=1");
  EXPECT_THROW(received.getTransportParameter("HEADER"), UnsetValue);
  // Once the container exists, an absent name gives UnsetValue, the same as a name that holds a
  // group. Code that catches UnsetKey alone would miss this case.
  EXPECT_THROW(received.getTransportParameter("NONE"), UnsetValue);
  AttributeList all = received.getTransportParameters();
  ASSERT_EQ(all.size(), 3u);
  // The list comes out ordered by key, so COOKIE precedes TRANSPORTTYPE though it was added later;
  // the two cookies keep their own order.
  EXPECT_EQ(str(all[0].first) + "=" + str(all[0].second), "COOKIE=session=1");
  EXPECT_EQ(str(all[1].second), "lang=en");
  EXPECT_EQ(str(all[2].first), "TRANSPORTTYPE");

  TestMessage flat;
  // Here the container itself is a text: the list reader treats it as empty, and the single lookup
  // throws UnsetValue.
  flat.set(Vrx::VrxTransport::TRANSPORTPARAMETERS, "text", 0);
  EXPECT_TRUE(flat.getTransportParameters().empty());
  EXPECT_THROW(flat.getTransportParameter("COOKIE"), UnsetValue);
}

TEST(VrxMessage, SetTaggedValueList) {
  TestMessage message;
  message.set("B", "b", 2);
  // Hands the message its own list. Clearing the target before copying would lose B, so this case
  // must leave the content intact.
  message.setTaggedValueList(message.getTaggedValueList());
  EXPECT_EQ(str(message.get("B")), "b");

  SOS::MultiElementValue source;
  source.addSingle("Z", AttributeList(), 1).set("z");
  source.addSingle("A", AttributeList(), 2).set("a");
  message.setTaggedValueList(source);
  ASSERT_EQ(message.getTaggedValueList().size(), 2);
  // Looks at insertion order, which must carry over from the source: Z before A. It comes before
  // the next keyed lookup, since that may sort the list.
  EXPECT_EQ(str((*message.getTaggedValueList().beginNoSort())->key()), "Z");
  EXPECT_THROW(message.get("B"), UnsetKey);
  // The source keeps its two elements, so they are copied and not moved out.
  EXPECT_EQ(source.size(), 2);
}

// The least a concrete transport needs: it receives nothing and refuses to send, which leaves just
// the base class behaviour to test.
class NullTransport : public Vrx::VrxTransport {
 public:
  NullTransport() : VrxTransport("NULL") {}
  void downcast() const override { throw this; }
  Vrx::VrxMessage* receiveMessage() override { return nullptr; }
  Vrx::VrxMessage* receiveMessage(uint32_t) override { return nullptr; }
  Vrx::VrxMessage* peekMessage() override { return nullptr; }
  Vrx::VrxMessage* peekMessage(uint32_t) override { return nullptr; }
  bool sendMessage(Vrx::VrxMessage*, const Platform::ClientCertificate*) override { return false; }
  void closeTransport() override { VrxTransport::closeTransport(); }
  intptr_t getHandle() const override { return 0; }
  ACE_CString getConnectionHandle() override { return ""; }
};

TEST(VrxTransport, BaseBehaviour) {
  NullTransport transport;
  EXPECT_EQ(str(transport.getTransportType()), "NULL");
  EXPECT_TRUE(transport.getAsyncIOStatus());
  transport.setAsyncIOStatus(false);
  EXPECT_FALSE(transport.getAsyncIOStatus());
  transport.setDebugCallback(nullptr);
  EXPECT_EQ(str(Vrx::VrxTransport::TRANSPORTPARAMETERS), "TRANSPORTPARAMETERS");
  EXPECT_EQ(str(Vrx::VrxTransport::TRANSPORTTYPE), "TRANSPORTTYPE");
  // The flag was switched off above, so false here shows that the copy takes the current state and
  // not the default of true.
  NullTransport copy(transport);
  EXPECT_FALSE(copy.getAsyncIOStatus());
}

}  // namespace
