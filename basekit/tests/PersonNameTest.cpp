/*
 * Checks a person name that is held as five parts and converted to and from caret-separated DICOM
 * text and comma-separated display text. Parsing either form fills the parts and makes the object
 * valid, even when the text is empty. Setters change parts only, and the DICOM text follows when
 * it is rebuilt. Equality takes in the valid flag as well as the texts.
 */
#include <gtest/gtest.h>

#include "basekit/Base/Text/BPersonName.h"

namespace {

TEST(BPersonName, DicomFormAndDisplayForms) {
  // The display form joins family, given and middle name, skips empty ones and leaves out prefix
  // and suffix: "Doe^^Q" shows as "Doe, Q". The rebuilt form has four carets whatever is empty, so
  // "Doe" becomes "Doe^^^^". A sixth part is dropped on rebuilding, and "=" does not split the
  // text but stays in the given name.
  const struct {
    const char* dicom;
    const char* family;
    const char* given;
    const char* middle;
    const char* prefix;
    const char* suffix;
    const char* display;
    const char* rebuilt;
  } cases[] = {
      {"Doe^John^Q^Dr^Jr", "Doe", "John", "Q", "Dr", "Jr", "Doe, John, Q", "Doe^John^Q^Dr^Jr"},
      {"Doe", "Doe", "", "", "", "", "Doe", "Doe^^^^"},
      {"Doe^John", "Doe", "John", "", "", "", "Doe, John", "Doe^John^^^"},
      {"Doe^^Q", "Doe", "", "Q", "", "", "Doe, Q", "Doe^^Q^^"},
      {"a^b^c^d^e^f", "a", "b", "c", "d", "e", "a, b, c", "a^b^c^d^e"},
      {"Yamada^Tarou=\xBB\xDE\xCF\xC0", "Yamada", "Tarou=\xBB\xDE\xCF\xC0", "", "", "",
       "Yamada, Tarou=\xBB\xDE\xCF\xC0", "Yamada^Tarou=\xBB\xDE\xCF\xC0^^^"},
  };
  for (const auto& c : cases) {
    BPersonName name(c.dicom);
    EXPECT_TRUE(name.IsValid());
    // Returns the text as it was given, so the sixth part of "a^b^c^d^e^f" is still there, unlike
    // in the rebuilt form.
    EXPECT_STREQ(name.GetDICOMName().c_str(), c.dicom);
    EXPECT_STREQ(name.GetFamilyName().c_str(), c.family);
    EXPECT_STREQ(name.GetGivenName().c_str(), c.given);
    EXPECT_STREQ(name.GetMiddleName().c_str(), c.middle);
    EXPECT_STREQ(name.GetPrefix().c_str(), c.prefix);
    EXPECT_STREQ(name.GetSuffix().c_str(), c.suffix);
    EXPECT_STREQ(name.GetDisplayName().c_str(), c.display);
    EXPECT_STREQ(name.ToDICOMName().c_str(), c.rebuilt);
  }
}

// A reused object keeps nothing of the name it held before.
TEST(BPersonName, EmptyTextLeavesAnEmptyName) {
  BPersonName name("Doe^John");
  EXPECT_TRUE(name.FromDICOMName(""));
  EXPECT_STREQ(name.GetFamilyName().c_str(), "");
  EXPECT_STREQ(name.GetGivenName().c_str(), "");
  EXPECT_STREQ(name.GetDisplayName().c_str(), "");
  BPersonName display;
  display.FromDisplayName("Doe, John");
  EXPECT_TRUE(display.FromDisplayName(""));
  EXPECT_STREQ(display.GetFamilyName().c_str(), "");
}

TEST(BPersonName, DisplayNameAndSetters) {
  BPersonName name;
  EXPECT_FALSE(name.IsValid());
  EXPECT_TRUE(name.FromDisplayName(" Doe ,  John "));
  EXPECT_STREQ(name.GetFamilyName().c_str(), "Doe");
  EXPECT_STREQ(name.GetGivenName().c_str(), "John");
  // Blanks are trimmed from the parts, while the display text is kept exactly as entered.
  EXPECT_STREQ(name.GetDisplayName().c_str(), " Doe ,  John ");
  EXPECT_STREQ(name.GetDICOMName().c_str(), "");

  name.SetMiddleName("Q");
  name.SetPrefix("Dr");
  EXPECT_STREQ(name.GetDICOMName().c_str(), "");  // unchanged until rebuilt
  EXPECT_STREQ(name.ToDICOMName().c_str(), "Doe^John^Q^Dr^");
  // The text is now made from the trimmed parts and the new middle name; the prefix does not
  // appear in it.
  EXPECT_STREQ(name.GetDisplayName().c_str(), "Doe, John, Q");

  EXPECT_TRUE(BPersonName('X').IsValid());
  EXPECT_STREQ(BPersonName('X').GetFamilyName().c_str(), "X");
  name.Clear();
  // Clear() goes back to the invalid state of a new object, whereas parsing an empty text leaves a
  // valid one.
  EXPECT_FALSE(name.IsValid());
  EXPECT_STREQ(name.GetFamilyName().c_str(), "");
}

TEST(BPersonName, EqualityIncludesTheValidFlag) {
  BPersonName a("Doe^John"), b("Doe^John");
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a(a, b));
  BPersonName c;
  BPersonName d;
  d.FromDICOMName("");
  EXPECT_TRUE(c != d);  // same texts, only d is valid
  BPersonName copy(a);
  EXPECT_TRUE(copy == a);
  // Changing the copy must leave `a` as it was, or the two would still be equal.
  copy.SetGivenName("Jane");
  EXPECT_TRUE(copy != a);
}

}  // namespace
