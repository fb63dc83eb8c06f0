// BPersonName: a DICOM person name ("Family^Given^Middle^Prefix^Suffix") with
// its five components and the display form "Family, Given, Middle".
#pragma once

#include <ace/SString.h>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT BPersonName {
 public:
  BPersonName() : valid_(false) {}
  BPersonName(const BPersonName& other) = default;
  BPersonName& operator=(const BPersonName& other) = default;
  // Both parse the text with FromDICOMName.
  BPersonName(const char* dicomName);
  BPersonName(const ACE_CString& dicomName);
  virtual ~BPersonName();

  // All seven texts and the valid flags are equal (case-sensitive).
  bool operator==(const BPersonName& other) const;
  bool operator!=(const BPersonName& other) const { return !(*this == other); }
  bool operator()(const BPersonName& a, const BPersonName& b) const { return a == b; }

  const ACE_CString& GetFamilyName() const { return family_; }
  const ACE_CString& GetGivenName() const { return given_; }
  const ACE_CString& GetMiddleName() const { return middle_; }
  const ACE_CString& GetPrefix() const { return prefix_; }
  const ACE_CString& GetSuffix() const { return suffix_; }
  const ACE_CString& GetDICOMName() const { return dicom_; }
  const ACE_CString& GetDisplayName() const { return display_; }

  // Store one component; the DICOM and display texts change only with
  // ToDICOMName.
  void SetFamilyName(const ACE_CString& text) { family_ = text; }
  void SetGivenName(const ACE_CString& text) { given_ = text; }
  void SetMiddleName(const ACE_CString& text) { middle_ = text; }
  void SetPrefix(const ACE_CString& text) { prefix_ = text; }
  void SetSuffix(const ACE_CString& text) { suffix_ = text; }

  bool IsValid() const { return valid_; }

  // Splits at "^" into the five components (further pieces are ignored) and
  // builds the display text. Every component is replaced, so an empty text
  // leaves an empty name. Returns the valid flag.
  bool FromDICOMName(const ACE_CString& text);
  bool FromDICOMName(const char* text) { return FromDICOMName(ACE_CString(text ? text : "")); }
  bool FromDICOMName(char c) { return FromDICOMName(ACE_CString(&c, 1)); }
  // Reads "Family, Given, Middle" (each trimmed) and keeps the text as the
  // display text; prefix and suffix become empty, the DICOM text is untouched.
  bool FromDisplayName(const ACE_CString& text);
  // Rebuilds the DICOM text, always with four "^" ("Doe^John^^^").
  const ACE_CString& ToDICOMName();
  void Clear();

 private:
  void MakeDisplayName();

  ACE_CString family_;
  ACE_CString given_;
  ACE_CString middle_;
  ACE_CString prefix_;
  ACE_CString suffix_;
  ACE_CString dicom_;
  ACE_CString display_;
  bool valid_;
};
