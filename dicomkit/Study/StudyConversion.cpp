// dicomkit: received data sets and DICOM files into the study document.
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "basekit/tags/TagSelector.h"
#include "dicomkit/Study/ParseTags.h"
#include "dicomkit/dicomkit.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace {

const char kCalpenoCreator[] = "CALPENO";
const uint16_t kCalpenoGroup = 0x0073;

// The value representations of the library's own private block, by element byte.
const struct {
  // Only the low byte of the element number. The block byte depends on where the creator sits in a
  // given message, so the toolkit is told the creator's name and finds the block itself.
  unsigned char element;
  MC_VR vr;
} kCalpenoRepresentations[] = {
    {0x1E, MC_VR_UT}, {0x1F, MC_VR_UT}, {0x01, MC_VR_ST}, {0x02, MC_VR_ST},
    {0x03, MC_VR_ST}, {0x04, MC_VR_ST}, {0x06, MC_VR_LO},
};

// Both ends are included. The caller asks this only for messages whose photometric interpretation
// is RGB, where pixels carry their colours themselves and need no lookup table.
bool IsPaletteOfRgb(unsigned long tag) { return tag >= 0x00281201ul && tag <= 0x00281204ul; }

// Whether the tag filter drops a standard attribute for the message's SOP class.
bool FilteredOut(const dicomkit* library, unsigned long tag, const char* sopClassUid) {
  // Without a library object there is no filter, and standard attributes are kept.
  if (!library) return false;
  const dicomkit::TagFilter& filter = library->GetTagFilter();
  auto entry = filter.find(static_cast<uint32_t>(tag));
  if (entry == filter.end()) return false;
  // The entry lists the SOP classes for which the tag is kept, not dropped. An entry with an empty
  // list therefore drops the tag from every message, while a tag with no entry is kept.
  for (const ACE_CString& uid : entry->second)
    if (uid == sopClassUid) return false;
  return true;
}

// Decides, attribute by attribute in the walk's order, which private
// attributes are kept: a creator element whose value the private-creator
// filter accepts opens its block; the blocks opened are forgotten when the
// walk reaches another group.
class PrivateBlocks {
 public:
  explicit PrivateBlocks(const dicomkit* library) : library_(library) {}

  // Call this before the two questions below. Block numbers are reused from group to group: block
  // 10 accepted in group 0073 says nothing about block 10 in group 0075, so the set is emptied on
  // a change.
  void EnterGroup(uint16_t group) {
    if (group != group_) accepted_.clear();
    group_ = group;
  }
  // A creator element (gggg,0001-00FF): true when its block is accepted.
  bool AcceptCreator(int messageId, unsigned long tag) {
    char creator[164];
    if (!library_ || MC_Get_Value_To_String(messageId, tag, sizeof creator, creator) != MC_NORMAL_COMPLETION)
      return false;
    if (!library_->IsPrivateCreatorAllowed(group_, creator)) return false;
    // The creator's low byte is the block number its elements carry in their high byte:
    // (0073,0010) stores 0x10, and (0073,101B) is later looked up as 0x10.
    accepted_.insert(static_cast<uint8_t>(tag & 0xFF));
    // Done while the walk is still at the creator, so that the block's elements, which follow it,
    // are reported with the corrected VR. The call names its own creator, so another creator in
    // this group is not affected.
    if (group_ == kCalpenoGroup) dicomkit::SetPrivateGroupValueRepresentations(messageId);
    return true;
  }
  // False also when the block has no creator, or when the creator was refused.
  bool InAcceptedBlock(unsigned long tag) const {
    return accepted_.count(static_cast<uint8_t>((tag >> 8) & 0xFF)) != 0;
  }

 private:
  // May be null; then no creator is accepted and no private attribute is kept.
  const dicomkit* library_;
  uint16_t group_ = 0;
  std::set<uint8_t> accepted_;
};

ACE_CString KeyOf(unsigned long tag) {
  // Eight hexadecimal digits and the terminator: (0008,0016) becomes "00080016". The mask below
  // holds the text to eight digits where long has 64 bits.
  char key[9];
  snprintf(key, sizeof key, "%08lx", tag & 0xFFFFFFFFul);
  return ACE_CString(key);
}

// A tag the selector places at neither study nor series level goes to the image, so no element is
// lost for want of an entry.
void AddAtLevel(unsigned long tag, StudyDoc::ElementPtr& element, StudyDoc::XmlStudy& study,
                StudyDoc::XmlSeries& series, StudyDoc::XmlImage& image) {
  switch (TagSelector::instance().lookup(tag)) {
    case TagSelector::STUDY_TAG:
      study.addTag(element);
      break;
    case TagSelector::SERIES_TAG:
      series.addTag(element);
      break;
    default:
      image.addTag(element);
      break;
  }
}

}  // namespace

// A failure on one row is logged and the remaining rows are still tried.
void dicomkit::SetPrivateGroupValueRepresentations(int messageId) {
  for (const auto& row : kCalpenoRepresentations) {
    const MC_STATUS status =
        MC_Set_pValue_Representation(messageId, kCalpenoCreator, kCalpenoGroup, row.element, row.vr);
    // Done: set, already so, or not in the message (nothing to reinterpret).
    if (status == MC_NORMAL_COMPLETION || status == MC_INVALID_TAG || status == MC_VR_ALREADY_VALID ||
        status == MC_NOT_FOUND)
      continue;
    CALPENO_LOG(LM_ERROR,
                "dicomkit::SetPrivateGroupValueRepresentations. Unable to set value representation for private tag "
                "0x%04X, element 0x%02X for MessageID %d. Merge Error: %C\n",
                static_cast<unsigned>(kCalpenoGroup), static_cast<unsigned>(row.element), messageId,
                MC_Error_Message(status));
  }
}

// Study-level values go straight into the caller's study during the walk, whereas series and image
// are built aside and join it at the end. A failure return can therefore leave study tags already
// added.
int dicomkit::ConvertDcmMsgToStudy(int messageId, StudyDoc::XmlStudy& study) {
  Calpeno::auto_ptr<StudyDoc::XmlSeries> series(new StudyDoc::XmlSeries());
  // Built from the series, which is therefore declared first; on an early return the image is
  // destroyed before it.
  Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(*series));
  ParseTags parser;

  char sopClassUid[164];
  // Read before the walk because the tag filter compares it for each standard attribute.
  MC_STATUS status = MC_Get_Value_To_String(messageId, 0x00080016, sizeof sopClassUid, sopClassUid);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG_ID(2755, LM_CRITICAL,
                   "dicomkit::ConvertDcmMsgToStudy: MessageID %d has no usable SOP Class UID (0008,0016): %C\n",
                   messageId, MC_Error_Message(status));
    CALPENO_LOG_ID(2755, LM_CRITICAL,
                   "dicomkit::ConvertDcmMsgToStudy: Could not convert dcm MessageID %d to study. Merge Error: %C\n",
                   messageId, MC_Error_Message(status));
    return status;
  }
  char photometric[50];
  // A missing or unreadable value counts as not RGB, and the palette elements are then kept.
  const bool rgb = MC_Get_Value_To_String(messageId, 0x00280004, sizeof photometric, photometric) ==
                       MC_NORMAL_COMPLETION &&
                   strcmp(photometric, "RGB") == 0;

  unsigned long tag = 0;
  MC_VR vr = MC_VR_UN;
  int values = 0;
  status = MC_Get_First_Attribute(messageId, &tag, &vr, &values);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG_ID(2755, LM_CRITICAL,
                   "dicomkit::ConvertDcmMsgToStudy: Could not convert dcm MessageID %d to study. Merge Error: %C\n",
                   messageId, MC_Error_Message(status));
    return status;
  }
  dicomkit* library = dicomkit::instance();
  try {
    PrivateBlocks privateBlocks(library);
    for (; status == MC_NORMAL_COMPLETION; status = MC_Get_Next_Attribute(messageId, &tag, &vr, &values)) {
      const uint16_t group = static_cast<uint16_t>(tag >> 16);
      const uint16_t elementNumber = static_cast<uint16_t>(tag & 0xFFFF);
      if (elementNumber == 0) continue;  // group length
      // Must come before the decision below, which relies on the blocks of the current group only.
      privateBlocks.EnterGroup(group);
      bool keep;
      // Even groups are standard and pass the tag filter. In odd groups, elements up to 00FF are
      // creators and higher ones belong to a block: (0073,0010) is judged by its value,
      // (0073,101B) by whether block 10 was accepted. An accepted creator is itself kept.
      if ((group & 1) == 0)
        keep = !FilteredOut(library, tag, sopClassUid);
      else if (elementNumber <= 0x00FF)
        keep = elementNumber >= 0x0001 && privateBlocks.AcceptCreator(messageId, tag);
      else
        keep = privateBlocks.InAcceptedBlock(tag);
      if (!keep || (rgb && IsPaletteOfRgb(tag))) continue;
      StudyDoc::ElementPtr element(new SOS::Element(KeyOf(tag), -1));
      // An element is filed only once the parser has given it a value; otherwise it is dropped
      // here.
      if (parser.getNextValue(messageId, tag, vr, *element)) AddAtLevel(tag, element, study, *series, *image);
    }
    // Running out of attributes has its own status, so that one, not normal completion, marks the
    // regular end of the walk.
    if (status != MC_NO_MORE_ATTRIBUTES)
      CALPENO_LOG_ID(2755, LM_CRITICAL,
                     "dicomkit::ConvertDcmMsgToStudy: Could not convert dcm MessageID %d to study. Merge Error: %C\n",
                     messageId, MC_Error_Message(status));
    // The image joins its new series, and the series the study, unless the
    // study holds that series already: then both are dropped and the caller
    // learns that the image was not added.
    const ACE_CString seriesUid = series->UID();
    if (study.hasSeries(seriesUid)) {
      CALPENO_LOG_ID(2755, LM_ERROR,
                     "dicomkit::ConvertDcmMsgToStudy: Could not convert dcm MessageID %d to study. The study already "
                     "holds series %C; the image was not added\n",
                     messageId, seriesUid.c_str());
      return MC_CALLBACK_CANNOT_COMPLY;
    }
    // The UID is copied out before the pointer is handed over, so nothing is asked of the image
    // afterwards. The image joins first, while the local pointer still holds the series.
    const ACE_CString imageUid = image->UID();
    series->addImage(imageUid, image);
    study.addSeries(seriesUid, series);
  } catch (const std::exception& error) {
    CALPENO_LOG_ID(2755, LM_CRITICAL,
                   "dicomkit::ConvertDcmMsgToStudy: Could not convert dcm MessageID %d to study. Standard Exception: "
                   "%C\n",
                   messageId, error.what());
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  return MC_NORMAL_COMPLETION;
}

// Returns 0 or -1, unlike the message conversion, which returns a toolkit status. The reason for a
// failure is found only in the log.
int dicomkit::ConvertDcmFileToStudy(const char* path, int applicationId, StudyDoc::XmlStudy& study) {
  if (!path) return -1;
  int fileId = -1;
  MC_STATUS status = MC_Create_Empty_File(&fileId, path);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG_ID(5375, LM_CRITICAL, "dicomkit::ConvertDcmFileToStudy: Unable to create file %C. Merge Error: %C\n",
                   path, MC_Error_Message(status));
    // Nothing to release yet: the guard below is set up only once the file object exists.
    return -1;
  }
  // The file object (and with it the values read from the file) goes when the conversion ends.
  struct FileRelease {
    int id;
    // The toolkit takes the address of the id, hence the guard's own copy. It runs on each return
    // below.
    ~FileRelease() { MC_Free_File(&id); }
  } release{fileId};
  // The bound lies one below Pixel Data (7FE0,0010), so the pixels are not read from the file and
  // the walk does not meet them.
  status = MC_Open_File_Upto_Tag(applicationId, fileId, 0x7FE0000F);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG_ID(5376, LM_CRITICAL,
                   "dicomkit::ConvertDcmFileToStudy: Unable to open file %C up to PIXEL_DATA. Merge Error: %C\n", path,
                   MC_Error_Message(status));
    return -1;
  }
  // The file object's id serves as the message id, so files and received messages share one
  // conversion.
  if (ConvertDcmMsgToStudy(fileId, study) == MC_NORMAL_COMPLETION) return 0;
  CALPENO_LOG_ID(5376, LM_CRITICAL, "dicomkit::ConvertDcmFileToStudy: file %C was not converted to a study\n", path);
  return -1;
}
