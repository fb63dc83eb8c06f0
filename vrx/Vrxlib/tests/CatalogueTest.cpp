/*
 * Checks the texts that fields are written as and read from, the field tables of several message
 * classes, and the factory's access to a message's list. The conversion tests run tables of cases.
 * The field tests pair each setter and getter with the key and weight expected in the list, most
 * of them through checkFields. The factory tests work on the list and on the message's typed
 * getters side by side, since both see the same elements.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "vrx/Vrxlib/CatalogueText.h"
#include "vrx/Vrxlib/CdrUpdatesMessage.h"
#include "vrx/Vrxlib/ExportMessages.h"
#include "vrx/Vrxlib/RawMessages.h"
#include "vrx/Vrxlib/VrxMessageFactory.h"
#include "FieldTable.h"

namespace {

namespace Text = Vrx::CatalogueText;
using VrxTest::checkFields;

// Copies by length, so a zero byte inside a text would still take part in the comparison.
std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

TEST(CatalogueText, WrittenForms) {
  // The lowest int is spelled -2147483647 - 1 because 2147483648 does not fit an int literal
  // before the minus is applied.
  struct Case {
    ACE_CString written;
    const char* expected;
  } cases[] = {
      {Text::flagText(true), "1"},
      {Text::flagText(false), "0"},
      {Text::decimalFlagText(true), "1"},
      {Text::decimalFlagText(false), "0"},
      {Text::loginTypeText(true), "Backup"},
      {Text::loginTypeText(false), "Primary"},
      {Text::persistenceText(true), "Y"},
      {Text::persistenceText(false), "N"},
      {Text::counterText(123456789), "123456789"},
      {Text::counterText(-99999999), "-99999999"},
      // Beyond the old ten-character buffer: written whole, never cut.
      {Text::counterText(2147483647), "2147483647"},
      {Text::counterText(-2147483647 - 1), "-2147483648"},
      {Text::unsignedShortText(65535), "65535"},
      {Text::sizeText(5000000000ull), "5000000000"},
      {Text::sizeText(UINT64_MAX), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.written), c.expected);
}

TEST(CatalogueText, ReadForms) {
  // Leading blanks, a sign and trailing characters are tolerated, and a word such as "yes" reads
  // as 0. "  1x" gives 1 and so sets both flags, while "2" and "-1" set only the non-zero form.
  // Numbers outside the int range stop at the nearest limit: "99999999999" gives 2147483647.
  struct Case {
    const char* text;
    bool flag;         // "1"/"0" form
    bool decimalFlag;  // non-zero form
    int counter;
  } cases[] = {
      {"1", true, true, 1},       {"0", false, false, 0},      {"2", false, true, 2},
      {"yes", false, false, 0},   {"true", false, false, 0},   {"  1x", true, true, 1},
      {"-1", false, true, -1},    {"", false, false, 0},       {"+7", false, true, 7},
      {"99999999999", false, true, 2147483647}, {"-99999999999", false, true, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    // Names the text in a failure message, since the three checks are shared by all cases.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text::flagFromText(c.text), c.flag);
    EXPECT_EQ(Text::decimalFlagFromText(c.text), c.decimalFlag);
    EXPECT_EQ(Text::counterFromText(c.text), c.counter);
  }
  // 65617 is 65536 + 81, so 81 remains; the counter form above stops at its limit instead of
  // wrapping.
  EXPECT_EQ(Text::unsignedShortFromText("65617"), 81);  // cut to 16 bits
  // Larger than 4294967295, so the value would not survive a 32-bit step on the way.
  EXPECT_EQ(Text::sizeFromText("5000000000"), 5000000000ull);
  EXPECT_EQ(Text::sizeFromText("18446744073709551615"), UINT64_MAX);
  // A negative size reads as 0 and does not wrap round to UINT64_MAX.
  EXPECT_EQ(Text::sizeFromText("-1"), 0u);
  EXPECT_EQ(Text::sizeFromText("abc"), 0u);
}

TEST(CatalogueText, DateTimeRoundTrip) {
  // A leap day with a late hour and single-digit minutes and seconds shows the month-first order,
  // the 24-hour clock and the padding with zeros.
  const BDateTime when(BDate(2024, 2, 29), BTime(23, 5, 9));
  const ACE_CString text = Text::dateTimeText(when);
  EXPECT_EQ(str(text), "02/29/2024 23:05:09");
  const BDateTime back = Text::dateTimeFromText(text);
  EXPECT_EQ(back.GetDate().GetYear(), 2024u);
  EXPECT_EQ(back.GetDate().GetDay(), 29u);
  EXPECT_EQ(back.GetTime().GetSecond(), 9u);
  // Unreadable text is reported through an invalid value, not through an exception, so callers
  // have to ask IsValid().
  EXPECT_FALSE(Text::dateTimeFromText("not a date").IsValid());
}

// The raw text of each raw class through the base's virtual slots, with the
// weight its table gives.
TEST(RawMessages, RawDataThroughTheBase) {
  struct Case {
    // Makes a fresh object for each case, handed over as a base pointer that the loop then owns.
    std::function<Vrx::RawMessage*()> make;
    const char* type;
    // Has to agree with the RAWMESSAGEDATA rows of the field tables below: 3, 4 and 0.
    int weight;
  } cases[] = {
      {[] { return new Vrx::ErrorMessage; }, "ERRORMESSAGE", 3},
      {[] { return new Vrx::TransmissionTimeout; }, "TRANSMISSIONTIMEOUT", 4},
      {[] { return new Vrx::UnknownMessage; }, "UNKNOWNMESSAGE", 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Vrx::RawMessage> message(c.make());
    SCOPED_TRACE(c.type);
    EXPECT_EQ(str(message->getType()), c.type);
    EXPECT_FALSE(message->getLifeCriticalFlag());
    EXPECT_TRUE(message->encoded());
    // A new message has no elements at all, which is why the read that follows raises UnsetKey and
    // not UnsetValue.
    EXPECT_EQ(message->getTaggedValueList().size(), 0);
    EXPECT_THROW(message->getRawMessageData(), Vrx::UnsetKey);
    message->setRawMessageData("<raw/>");
    EXPECT_EQ(str(message->getRawMessageData()), "<raw/>");
    // Fetches the element itself because the typed getter returns the text without its weight.
    const SOS::Element& field = message->getTaggedValueList().getElement("RAWMESSAGEDATA");
    EXPECT_EQ(field.weight(), c.weight);
  }
}

TEST(CatalogueFields, RawErrorAndExportTables) {
  using E = Vrx::ErrorMessage;
  // A row gives setter, getter, key and weight. ERRORMESSAGE is both the type string and the key
  // of a field here. The closing true is passed for the three raw classes, the ones whose
  // encoded() is expected to be true above.
  checkFields<E>("ERRORMESSAGE", false,
                 {{&E::setErrorCode, &E::getErrorCode, "ERRORCODE", 0},
                  {&E::setErrorSource, &E::getErrorSource, "ERRORSOURCE", 1},
                  {&E::setErrorMessage, &E::getErrorMessage, "ERRORMESSAGE", 2},
                  {&E::setRawMessageData, &E::getRawMessageData, "RAWMESSAGEDATA", 3}},
                 true);
  using T = Vrx::TransmissionTimeout;
  checkFields<T>("TRANSMISSIONTIMEOUT", false,
                 {{&T::setErrorCode, &T::getErrorCode, "ERRORCODE", 0},
                  {&T::setErrorMessage, &T::getErrorMessage, "ERRORMESSAGE", 1},
                  {&T::setOriginalHost, &T::getOriginalHost, "HOST", 2},
                  {&T::setOriginalQueue, &T::getOriginalQueue, "QUEUE", 3},
                  {&T::setRawMessageData, &T::getRawMessageData, "RAWMESSAGEDATA", 4}},
                 true);
  using U = Vrx::UnknownMessage;
  checkFields<U>("UNKNOWNMESSAGE", false,
                 {{&U::setRawMessageData, &U::getRawMessageData, "RAWMESSAGEDATA", 0},
                  {&U::setRawMessageInfo, &U::getRawMessageInfo, "RAWMESSAGEINFO", 1}},
                 true);
  using R = Vrx::ExportResult;
  // Weights start at 1 in this and the following tables, while those of the raw classes start at
  // 0.
  checkFields<R>("EXPORTRESULT", false,
                 {{&R::setStudyUid, &R::getStudyUid, "STUDYUID", 1},
                  {&R::setExportType, &R::getExportType, "EXPORTTYPE", 2},
                  {&R::setUser, &R::getUser, "USER", 3},
                  {&R::setAccession, &R::getAccession, "ACCESSION", 4},
                  {&R::setMRN, &R::getMRN, "MRN", 5},
                  {&R::setCreatedDateTime, &R::getCreatedDateTime, "CREATIONDATETIME", 6},
                  {&R::setCompletedDateTime, &R::getCompletedDateTime, "COMPLETEDDATETIME", 7},
                  {&R::setRemoteAeTitle, &R::getRemoteAeTitle, "REMOTEAETITLE", 8},
                  {&R::setRemoteIP, &R::getRemoteIP, "REMOTEIP", 9},
                  {&R::setStatus, &R::getStatus, "STATUS", 10},
                  {&R::setReason, &R::getReason, "REASON", 11},
                  {&R::setRetryCount, &R::getRetryCount, "RETRYCOUNT", 12}});
  using S = Vrx::ExportServiceState;
  checkFields<S>(
      "EXPORTSERVICESTATE", false,
      {{&S::setStateDateTime, &S::getStateDateTime, "STATEDATETIME", 1},
       {&S::setExportType, &S::getExportType, "EXPORTTYPE", 2},
       {&S::setTotalExportRequests, &S::getTotalExportRequests, "TOTALEXPORTREQUESTS", 3},
       {&S::setCompletedExportRequests, &S::getCompletedExportRequests,
        "COMPLETEDEXPORTREQUESTS", 4},
       {&S::setFailedExportRequests, &S::getFailedExportRequests, "FAILEDEXPORTREQUESTS", 5},
       {&S::setBusyExportRequests, &S::getBusyExportRequests, "BUSYEXPORTREQUESTS", 6}});
  using C = Vrx::CdrUpdates;
  // The type string and keys are in mixed case here, unlike the upper-case ones above, and must be
  // spelled exactly so.
  checkFields<C>(
      "CdrUpdates", false,
      {{&C::setBodyPart, &C::getBodyPart, "BodyPart", 1},
       {&C::setModalityType, &C::getModalityType, "ModalityType", 2},
       {&C::setFederatedPatientId, &C::getFederatedPatientId, "FederatedPatientId", 3},
       {&C::setFederatedPatientOrg, &C::getFederatedPatientOrg, "FederatedPatientOrg", 4},
       {&C::setLocalPatientId, &C::getLocalPatientId, "LocalPatientId", 5},
       {&C::setLocalPatientOrg, &C::getLocalPatientOrg, "LocalPatientOrg", 6},
       {&C::setRemoteAeTitle, &C::getRemoteAeTitle, "RemoteAeTitle", 7},
       {&C::setRemoteIpAddress, &C::getRemoteIpAddress, "RemoteIpAddress", 8},
       {&C::setFillerOrderId, &C::getFillerOrderId, "FillerOrderId", 9},
       {&C::setXdsStudyId, &C::getXdsStudyId, "XdsStudyId", 10}});
}

TEST(VrxMessageFactory, CreateMessageMakesAnUnknownMessage) {
  Vrx::VrxMessageFactory factory;
  // createMessage returns an owning raw pointer, so it is wrapped at once.
  std::unique_ptr<Vrx::VrxMessage> message(factory.createMessage("<Odd>1</Odd>", ""));
  EXPECT_TRUE(message->encoded());
  try {
    // downcast() reports the class by throwing the object's own address, so FAIL() is reached only
    // if it returns. The caught pointer owns nothing and is valid while message lives.
    message->downcast();
    FAIL();
  } catch (const Vrx::UnknownMessage* unknown) {
    EXPECT_EQ(str(unknown->getRawMessageData()), "<Odd>1</Odd>");
    EXPECT_EQ(str(unknown->getRawMessageInfo()), "");
  }
}

TEST(VrxMessageFactory, ListAccessDiffersFromTheMessage) {
  Vrx::VrxMessageFactory factory;
  Vrx::ExportResult message;
  // This is a reference to the message's own list, so edits made through the factory show up in
  // the typed getters.
  SOS::MultiElementValue& list = factory.getTaggedValueList(message);
  factory.set(list, "STUDYUID", "1.2.3", 1, Vrx::AttributeList{{"a", "b"}});
  EXPECT_EQ(list.getElement("STUDYUID").attributeSize(), 0u);  // appended without them
  factory.set(list, "STUDYUID", "1.2.4", 7, Vrx::AttributeList{{"a", "b"}});
  EXPECT_EQ(list.getElement("STUDYUID").attributeSize(), 1u);  // existing: gains them
  // The weight of 7 passed with the second set is ignored, because an existing element keeps its
  // place.
  EXPECT_EQ(list.getElement("STUDYUID").weight(), 1);
  EXPECT_EQ(str(message.getStudyUid()), "1.2.4");
  message.setStudyUid("1.2.4");
  EXPECT_EQ(str(factory.get(list, "STUDYUID")), "1.2.4");
  EXPECT_THROW(factory.get(list, "NONE"), Vrx::UnsetKey);
  list.addMultiElement("GROUP", Vrx::AttributeList(), 3);
  // The key exists but holds a nested list, so the factory lets UnsetValue through instead of
  // reporting a missing key.
  EXPECT_THROW(factory.get(list, "GROUP"), Vrx::UnsetValue);
  factory.add(list, "STUDYUID", "second", 1);
  // The three are the first STUDYUID, GROUP and the added STUDYUID; the three set calls before
  // shared one element.
  EXPECT_EQ(list.size(), 3);

  SOS::MultiElementValue replacement;
  replacement.addSingle("USER", Vrx::AttributeList(), 3).set("tech");
  // The whole list is replaced, not merged: USER arrives and both STUDYUID elements are gone,
  // hence the UnsetKey below.
  factory.setTaggedValueList(message, replacement);
  EXPECT_EQ(str(message.getUser()), "tech");
  EXPECT_THROW(message.getStudyUid(), Vrx::UnsetKey);
}

}  // namespace
