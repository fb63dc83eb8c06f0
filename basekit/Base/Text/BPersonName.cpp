/*
 * Holds a person name as five components, a "^" text and a display text, and converts between
 * them. Parsing either text fills the components, while ToDICOMName goes the other way and
 * rebuilds both texts from them. The valid flag records that the last conversion ran through, not
 * that the name has any content.
 */
#include "basekit/Base/Text/BPersonName.h"

#include <exception>
#include <vector>

#include "basekit/Base/Text/StringUtils.h"

BPersonName::BPersonName(const char* dicomName) : valid_(false) { FromDICOMName(dicomName); }

BPersonName::BPersonName(const ACE_CString& dicomName) : valid_(false) { FromDICOMName(dicomName); }

BPersonName::~BPersonName() = default;

bool BPersonName::operator==(const BPersonName& o) const {
  return family_ == o.family_ && given_ == o.given_ && middle_ == o.middle_ &&
         prefix_ == o.prefix_ && suffix_ == o.suffix_ && dicom_ == o.dicom_ &&
         display_ == o.display_ && valid_ == o.valid_;
}

bool BPersonName::FromDICOMName(const ACE_CString& text) {
  // Stored as given, not normalised: "Doe^John" stays that way until ToDICOMName turns it into
  // "Doe^John^^^".
  dicom_ = text;
  try {
    std::vector<ACE_CString> pieces;
    Calpeno::splitString(text, "^", pieces);
    display_ = given_ = middle_ = prefix_ = suffix_ = "";
    family_ = "";  // a reused object keeps nothing of the previous name
    // The array order must match the order of the components in the text, and its size is the
    // loop's bound of 5.
    ACE_CString* fields[] = {&family_, &given_, &middle_, &prefix_, &suffix_};
    for (size_t i = 0; i < pieces.size() && i < 5; ++i) *fields[i] = pieces[i];
    valid_ = true;
  } catch (const std::exception&) {
    valid_ = false;
  }
  // Also runs after a failure, so the display text follows whatever the components then hold.
  MakeDisplayName();
  return valid_;
}

bool BPersonName::FromDisplayName(const ACE_CString& text) {
  display_ = text;
  try {
    std::vector<ACE_CString> pieces;
    Calpeno::splitString(text, ",", pieces);
    given_ = middle_ = prefix_ = suffix_ = "";
    family_ = "";
    ACE_CString* fields[] = {&family_, &given_, &middle_};
    for (size_t i = 0; i < pieces.size() && i < 3; ++i) {
      *fields[i] = pieces[i];
      // The split at "," leaves the blank after the comma: "Doe, John" gives " John" before this.
      Calpeno::EatWhitespaceLR(*fields[i]);
    }
    valid_ = true;
  } catch (const std::exception&) {
    valid_ = false;
  }
  return valid_;
}

const ACE_CString& BPersonName::ToDICOMName() {
  dicom_ = family_ + "^" + given_ + "^" + middle_ + "^" + prefix_ + "^" + suffix_;
  MakeDisplayName();
  valid_ = true;
  return dicom_;
}

void BPersonName::Clear() {
  family_ = given_ = middle_ = prefix_ = suffix_ = dicom_ = display_ = "";
  valid_ = false;
}

void BPersonName::MakeDisplayName() {
  ACE_CString display = family_;
  // An empty component is left out together with its comma.
  if (given_.length()) display += ", " + given_;
  if (middle_.length()) display += ", " + middle_;
  display_ = display;
}
