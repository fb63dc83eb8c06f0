/*
 * Converts a study entry to and from a compressed XML tree. Writing gathers the fields as text
 * under a root element and streams that out; reading parses the whole tree first, then walks the
 * children and assigns each field by its key. The two directions share no key table, so a key
 * added to the writer needs a branch in the reader, which otherwise rejects the blob.
 */
#include "vexelon/UserFolders/StudyItem.h"

#include <sstream>

#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "platform/Log.h"
#include "xml/SOS/XmlUtils.h"

namespace UserFolders {

namespace {

void AddText(SOS::MultiElementValue& list, const char* key, const ACE_CString& text) {
  list.addSingle(key, SOS::AttributeList(), -1).set(text.c_str(), static_cast<unsigned>(text.length()));
}

}  // namespace

StudyItem::StudyItem() = default;

StudyItem::~StudyItem() = default;

int StudyItem::GenerateXMLBlob(OutputZMemStream& stream) {
  try {
    SOS::Element root(ACE_CString("Item"), -1);
    SOS::MultiElementValue& list = root.addMultiElement();
    AddText(list, "StudyUID", m_StudyUID);
    AddText(list, "SanitizeName", m_PatientName);
    AddText(list, "SanitizeMRN", m_MRN);
    AddText(list, "SanitizeDOB", m_DOB.ToString());
    AddText(list, "CreationDate", m_DateCreated.ToString());
    AddText(list, "FolderInfo", m_FolderInfo);
    AddText(list, "Accession", m_Accession);
    std::ostringstream studyDate;
    studyDate << m_StudyDate;
    AddText(list, "ExamDateTime", studyDate.str().c_str());
    // BY_KEY sets the order of the children in the output, so the order of the AddText calls above
    // does not matter.
    SOS::XmlUtils::streamOut(root, stream, SOS::XmlUtils::BY_KEY, ACE_CString());
    stream.Flush();
    return 0;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_DEBUG, "StudyItem::GenerateXMLBlob unexpected exception : %C\n", e.what());
    return -1;
  }
}

int StudyItem::GenerateFromXMLBlob(InputZMemStream& stream) {
  try {
    SOS::Element root(ACE_CString(), -1);
    SOS::XmlUtils::streamIn(stream, root, ACE_CString());
    // Checked before the loop, so a blob with another root leaves every field as it was.
    if (root.key() != "Item") return -1;
    // An empty Item counts as success and changes nothing.
    if (!root.hasValue()) return 0;
    const SOS::MultiElementValue& list = root.getMultiElement();
    for (auto it = list.beginNoSort(); it != list.endNoSort(); ++it) {
      const SOS::Element& child = **it;
      // A child without a value is skipped before its key is looked at: the field keeps what it
      // held, so reusing an object can leave an earlier study's value there.
      if (!child.hasValue()) continue;
      if (child.value().type() != SOS::ValueBase::SINGLE) {
        CALPENO_LOG(LM_DEBUG, "StudyItem::GenerateFromXMLBlob MultiValue instead of single value\n");
        return -1;
      }
      const ACE_CString& key = child.key();
      const ACE_CString& text = child.getSingle().value();
      if (key == "StudyUID") {
        m_StudyUID = text;
      } else if (key == "SanitizeName") {
        m_PatientName = text;
      } else if (key == "SanitizeMRN") {
        m_MRN = text;
      } else if (key == "FolderInfo") {
        m_FolderInfo = text;
      } else if (key == "Accession") {
        m_Accession = text;
      } else if (key == "SanitizeDOB") {
        std::istringstream in(std::string(text.c_str(), text.length()));
        in >> m_DOB;
      } else if (key == "CreationDate") {
        m_DateCreated = BDateTime(text.c_str());
      } else if (key == "ExamDateTime") {
        m_StudyDate = BDateTime(text.c_str());
      } else {
        // Fields are assigned as the walk goes: with Accession followed by an unknown key,
        // m_Accession is already replaced when -1 is returned.
        CALPENO_LOG(LM_DEBUG, "StudyItem::GenerateFromXMLBlob unknown key\n");
        return -1;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_DEBUG, "StudyItem::GenerateFromXMLBlob Exception caught: %C\n", e.what());
    return -1;
  }
}

}  // namespace UserFolders
