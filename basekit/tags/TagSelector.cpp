#include "basekit/tags/TagSelector.h"

namespace {

const unsigned long kStudyTags[] = {
    0x00081120,  // Referenced Patient Sequence
    0x00081125,  // Referenced Visit Sequence
    0x00100010,  // Patient's Name
    0x00100020,  // Patient ID
    0x00100021,  // Issuer of Patient ID
    0x00100030,  // Patient's Birth Date
    0x00100032,  // Patient's Birth Time
    0x00100040,  // Patient's Sex
    0x00101000,  // Other Patient IDs
    0x00101001,  // Other Patient Names
    0x00101005,  // Patient's Birth Name
    0x00101010,  // Patient's Age
    0x00101020,  // Patient's Size
    0x00101030,  // Patient's Weight
    0x00101060,  // Patient's Mother's Birth Name
    0x00101090,  // Medical Record Locator
    0x00102000,  // Medical Alerts
    0x00102110,  // Contrast Allergies
    0x00102160,  // Ethnic Group
    0x00102180,  // Occupation
    0x001021A0,  // Smoking Status
    0x001021B0,  // Additional Patient History
    0x001021C0,  // Pregnancy Status
    0x001021D0,  // Last Menstrual Date
    0x00104000,  // Patient Comments
    0x00080020,  // Study Date
    0x0020000D,  // Study Instance UID
    0x00200010,  // Study ID
    0x00201000,  // Series in Study
    0x00201004,  // Acquisitions in Study
    0x00201070,  // Other Study Numbers
    0x0032000A,  // Study Status ID
    0x0032000C,  // Study Priority ID
    0x00320012,  // Study ID Issuer
    0x00320032,  // Study Verified Date
    0x00320033,  // Study Verified Time
    0x00320034,  // Study Read Date
    0x00320035,  // Study Read Time
    0x00321000,  // Scheduled Study Start Date
    0x00321001,  // Scheduled Study Start Time
    0x00321010,  // Scheduled Study Stop Date
    0x00321011,  // Scheduled Study Stop Time
    0x00321020,  // Scheduled Study Location
    0x00321021,  // Scheduled Study Location AE Title(s)
    0x00321030,  // Reason for Study
    0x00321032,  // Requesting Physician
    0x00321033,  // Requesting Service
    0x00321040,  // Study Arrival Date
    0x00321041,  // Study Arrival Time
    0x00321050,  // Study Completion Date
    0x00321051,  // Study Completion Time
    0x00321060,  // Requested Procedure Description
    0x00321064,  // Requested Procedure Code Sequence
    0x00321070,  // Requested Contrast Agent
    0x00324000,  // Study Comments
    0x00380004,  // Referenced Patient Alias Sequence
    0x00380050,  // Special Needs
    0x00380500,  // Patient State
    0x00080030,  // Study Time
    0x00080050,  // Accession Number
    0x00080090,  // Referring Physician's Name
    0x00081030,  // Study Description
    0x00081032,  // Procedure Code Sequence
    0x00081048,  // Physician(s) of Record
    0x00081060,  // Name of Physician(s) Reading Study
    0x00081080,  // Admitting Diagnosis Description
    0x00081100,  // Referenced Results Sequence
    0x00081110,  // Referenced Study Sequence
    0};

const unsigned long kSeriesTags[] = {
    0x00080021,  // Series Date
    0x00080031,  // Series Time
    0x00080060,  // Modality
    0x00080070,  // Manufacturer
    0x0008103E,  // Series Description
    0x00181000,  // Device Serial Number
    0x00081090,  // Manufacturer's Model Name
    0x0020000E,  // Series Instance UID
    0x00200011,  // Series Number
    0x00200052,  // Frame of Reference UID
    0};

const unsigned long kImageTags[] = {
    0x00080012,  // Instance Creation Date
    0x00080013,  // Instance Creation Time
    0x00080016,  // SOP Class UID
    0x00080018,  // SOP Instance UID
    0};

}  // namespace

TagSelector::TagSelector() {
  // Later tables win for a tag listed twice.
  for (const unsigned long* t = kStudyTags; *t; ++t) levels_[*t] = STUDY_TAG;
  for (const unsigned long* t = kSeriesTags; *t; ++t) levels_[*t] = SERIES_TAG;
  for (const unsigned long* t = kImageTags; *t; ++t) levels_[*t] = IMAGE_TAG;
}

TagSelector& TagSelector::instance() {
  static TagSelector selector;  // initialised once, even under concurrent first calls
  return selector;
}

TagSelector::Type TagSelector::lookup(unsigned long tag) const {
  const auto found = levels_.find(tag);
  return found == levels_.end() ? IMAGE_TAG : found->second;
}
