// Part-10 files rebuilt from stored headers and the study document's values.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "dicomkit/DICOMSCU.h"
#include "dicomkit/Study/StudySORStreamEditor.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/VqkImageHeader.h"

namespace {

const char* const kCreator = "CALPENO";
// The group number is odd, which makes it private: removePrivateTags therefore also takes out the
// original transfer syntax that buildPart10DICOMHeader records here.
const unsigned short kPrivateGroup = 0x0073;
const unsigned char kOriginalSyntaxElement = 0x06;
const unsigned long kTransferSyntaxUid = 0x00020010UL;
const unsigned long kPixelData = 0x7FE00010UL;
// Only a label for the toolkit's file object. The contents come from a buffer in memory, so no
// file of this name is opened.
const char* const kInMemoryFile = "In memory file";
const char* const kDiskWriteFailure = "Unable to write file to the disk";

// Inflates a stored header; false (after a warning naming `operation`) when
// it is damaged.
bool Inflate(const void* data, uint32_t length, std::vector<unsigned char>& out, const char* operation) {
  out.clear();
  try {
    InputZMemStream stream(data, length);
    const unsigned long size = length ? stream.Size() : 0;
    // The size the stream reports is only a hint for the first allocation and is capped: a
    // reported 5,000,000 bytes reserves 102,400, and the vector grows from there as data really
    // arrives.
    out.reserve(std::min<unsigned long>(size, 102400));
    unsigned char block[65536];
    for (;;) {
      const unsigned long got = stream.ReadBytes(block, sizeof block);
      if (!got) break;
      out.insert(out.end(), block, block + got);
    }
  } catch (const std::exception& error) {
    CALPENO_LOG(LM_WARNING, "%C: Failed to uncompress the Meta data. Standard Exception: %C\n", operation,
                error.what());
    // `out` may hold the part inflated before the error, so callers must use it only after a true
    // result. Running out of memory while inserting ends here too, since bad_alloc is a
    // std::exception.
    return false;
  }
  return true;
}

// Where the writers put their bytes: a file descriptor or a growing buffer.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd), memory_(nullptr) {}
  // The buffer is borrowed and appended to: it must outlive the sink, and whoever wants a fresh
  // result clears it first.
  explicit Sink(std::vector<unsigned char>& memory) : fd_(-1), memory_(&memory) {}
  // True for a sink into memory; its writers say "Unable to write to file"
  // where a descriptor's say "Unable to write file".
  bool InMemory() const { return memory_ != nullptr; }
  bool Write(const void* data, size_t size) {
    if (memory_) {
      const unsigned char* bytes = static_cast<const unsigned char*>(data);
      // Write runs inside toolkit callbacks, so lack of memory is turned into a false result,
      // which FileWriter reports as a disk write failure, instead of an exception passing through
      // the toolkit.
      try {
        memory_->insert(memory_->end(), bytes, bytes + size);
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    }
    const char* bytes = static_cast<const char*>(data);
    // write may take only part of the data, so the loop goes on with the rest. An interrupted call
    // is repeated; a result of 0 counts as failure, since repeating it could loop forever. A size
    // of 0 succeeds without touching the descriptor.
    while (size) {
      const ssize_t written = ::write(fd_, bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes += written;
      size -= static_cast<size_t>(written);
    }
    return true;
  }
  // Toolkit callback for MC_Write_File: `userInfo` is the Sink whose address was given to the
  // call, so that sink must live until the call returns. Blocks without data are accepted as done.
  static MC_STATUS FileWriter(char*, void* userInfo, int dataSize, void* data, int, int) {
    if (dataSize <= 0 || !data) return MC_NORMAL_COMPLETION;
    return static_cast<Sink*>(userInfo)->Write(data, static_cast<size_t>(dataSize)) ? MC_NORMAL_COMPLETION
                                                                                     : MC_DISK_WRITE_FAILURE;
  }
  // MC_Message_To_Stream passes a message id where the file callback has a name. Neither is used,
  // so both callbacks share one body.
  static MC_STATUS StreamWriter(int, void* userInfo, int dataSize, void* data, int, int) {
    return FileWriter(nullptr, userInfo, dataSize, data, 0, 0);
  }

 private:
  int fd_;
  std::vector<unsigned char>* memory_;
};

// Frees a toolkit file object on every path.
class FileClose {
 public:
  FileClose() = default;
  // Only positive ids are freed. To hand the object to someone else, copy `id` out and set it to
  // -1, as buildPart10DICOMHeader does; otherwise the new holder would keep a freed id.
  ~FileClose() {
    if (id > 0) MC_Free_File(&id);
  }
  FileClose(const FileClose&) = delete;
  FileClose& operator=(const FileClose&) = delete;
  int id = -1;
};

// Opens inflated header bytes as a toolkit file object, in up to two attempts. On success the
// caller owns `fileId`; on failure it is -1 and nothing is left to free.
int OpenStored(int applicationId, const std::vector<unsigned char>& data, int& fileId) {
  MC_STATUS status = MC_Create_Empty_File(&fileId, kInMemoryFile);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::buildPart10DICOMHeader: Failed to create file. Merge Error: %C\n",
                MC_Error_Message(status));
    fileId = -1;
    return status;
  }
  status = MC_Open_File_From_Buffer(applicationId, fileId, data.data(), data.size());
  if (status == MC_NORMAL_COMPLETION) return status;
  // Some stored headers end two bytes before their last element does: the
  // second attempt reads them with two zero bytes appended.
  MC_Free_File(&fileId);
  // The object of the failed attempt may be partly filled, so it is freed and the second attempt
  // starts with a new one.
  fileId = -1;
  std::vector<unsigned char> padded(data);
  padded.push_back(0);
  padded.push_back(0);
  status = MC_Create_Empty_File(&fileId, kInMemoryFile);
  if (status == MC_NORMAL_COMPLETION) status = MC_Open_File_From_Buffer(applicationId, fileId, padded.data(), padded.size());
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::openPart10DICOMHeaderWithPadding: Failed to open file up to pixel data. Merge Error: "
                "%C\n",
                MC_Error_Message(status));
    if (fileId > 0) MC_Free_File(&fileId);
    fileId = -1;
  }
  return status;
}

// Explicit VR little endian unless the study names another syntax.
int OutputSyntax(const StudyDoc::XmlStudy& study) {
  const ACE_CString uid = study.getSingletonTagAsString("00020010");
  if (uid.length() == 0) return EXPLICIT_LITTLE_ENDIAN;
  TRANSFER_SYNTAX syntax;
  // A UID the toolkit does not know is logged and does not stop the export: the file is then
  // written as explicit little endian, and the callers name that syntax in the meta group.
  const MC_STATUS status = MC_Get_Enum_From_Transfer_Syntax(uid.c_str(), &syntax);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_ERROR, "DICOMSCU::getTransferSyntaxFromStudyDoc: Merge library error: %C\n",
                MC_Error_Message(status));
    return EXPLICIT_LITTLE_ENDIAN;
  }
  return syntax;
}

// The meta group names the instance the data set holds: the study's SOP
// instance UID, once written over the stored one, goes into (0002,0003) too.
void MatchMediaStorageUid(int fileId) {
  // When the data set has no SOP instance UID, or an empty one, the stored (0002,0003) stays as it
  // is.
  char uid[128] = {0};
  if (MC_Get_Value_To_String(fileId, 0x00080018UL, static_cast<int>(sizeof uid), uid) == MC_NORMAL_COMPLETION && uid[0])
    MC_Set_Value_From_String(fileId, 0x00020003UL, uid);
}

// Build, edit, optionally strip private groups; the object in `file`.
int StartWriter(const char* name, int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                uint32_t length, bool removePrivate, FileClose& file, int& outputSyntax, std::string& errorText) {
  // The steps depend on their order. The stored header is opened first, then the study's values
  // are written over it, and only then can the meta group copy the final instance UID. Private
  // groups go after the edit, so that those the edit may have set are stripped as well. On success
  // `file` owns the object.
  int storedSyntax = 0;
  int status =
      DICOMSCU::buildPart10DICOMHeader(applicationId, study, storedHeader, length, file.id, storedSyntax, errorText);
  if (status != 1) {
    CALPENO_LOG(LM_WARNING, "%C: Trouble creating the DICOM File Header. Merge Error: %C\n", name,
                MC_Error_Message(static_cast<MC_STATUS>(status)));
    return status;
  }
  StudySORStreamEditor editor(study);
  editor.Edit(file.id);
  MatchMediaStorageUid(file.id);
  if (removePrivate && (status = DICOMSCU::removePrivateTags(file.id)) != 1) {
    CALPENO_LOG(LM_WARNING, "%C: Could not remove private tags from dicom message. Merge Error: %C\n", name,
                MC_Error_Message(static_cast<MC_STATUS>(status)));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  // This is the syntax of the output, taken from the study. The syntax the header was stored in
  // was already kept in the private attribute by buildPart10DICOMHeader, so overwriting
  // (0002,0010) below does not lose it.
  outputSyntax = OutputSyntax(study);
  // The data set is written in the output syntax, which the meta group names.
  char uid[100] = {0};
  if (MC_Get_Transfer_Syntax_From_Enum(static_cast<TRANSFER_SYNTAX>(outputSyntax), uid, sizeof uid) ==
      MC_NORMAL_COMPLETION)
    MC_Set_Value_From_String(file.id, kTransferSyntaxUid, uid);
  return 1;
}

// Writes the file of `fileId` up to its pixel data: the attributes after
// the pixel data are streamed into `trailing` and taken out of the object,
// the rest written as a file.
int WriteBeforePixels(const char* name, int fileId, int syntax, Sink& sink, std::vector<unsigned char>& trailing,
                      std::string& errorText) {
  trailing.clear();
  Sink trailingSink(trailing);
  // The range starts one past the pixel data tag, at 0x7FE00011, so the pixel element itself is
  // not in `trailing`. This must come before the deletion below, after which these attributes are
  // gone from the object.
  MC_STATUS status = MC_Message_To_Stream(fileId, kPixelData + 1, 0xFFFFFFFFUL, static_cast<TRANSFER_SYNTAX>(syntax),
                                          &trailingSink, Sink::StreamWriter);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "%C: Merge library error: %C\n", name, MC_Error_Message(status));
    return status;
  }
  // Tags are collected first and deleted afterwards, because deleting during the walk would
  // disturb the toolkit's cursor. The comparison includes the pixel data tag itself: a pixel
  // element in the stored header must not be written here, as the callers write their own.
  std::vector<unsigned long> later;
  unsigned long tag = 0;
  MC_VR vr;
  int values = 0;
  for (status = MC_Get_First_Attribute(fileId, &tag, &vr, &values); status == MC_NORMAL_COMPLETION;
       status = MC_Get_Next_Attribute(fileId, &tag, &vr, &values))
    if (tag >= kPixelData) later.push_back(tag);
  for (unsigned long each : later) MC_Delete_Attribute(fileId, each);

  status = MC_Write_File(fileId, 0, &sink, Sink::FileWriter);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, sink.InMemory() ? "%C: Unable to write to file. Merge Error: %C\n"
                                            : "%C: Unable to write file. Merge Error: %C\n",
                name, MC_Error_Message(status));
    // Only a failure reported by the sink gets the disk text; for other toolkit errors the
    // caller's errorText is left alone and the status tells the cause.
    if (status == MC_DISK_WRITE_FAILURE) errorText = kDiskWriteFailure;
    return status;
  }
  return 1;
}

// What is wrong with an encapsulated pixel value, empty when nothing is: the
// value must be items (FFFE,E000), the first of them the basic offset table
// (which may be empty), each of even length and whole, then the sequence
// delimiter (FFFE,E0DD) of length 0 as its last eight bytes. A reader takes
// nothing else: bare fragments, or items without the delimiter, make a file
// that no DICOM reader opens.
std::string EncapsulatedFormFault(const void* pixels, size_t length) {
  // The bytes FE FF 00 E0 read as a little-endian 32-bit number give 0xE000FFFE: the group sits in
  // the low half, the element in the high half.
  const uint32_t kItem = 0xE000FFFEu;       // (FFFE,E000) as it lies in little-endian bytes
  const uint32_t kDelimiter = 0xE0DDFFFEu;  // (FFFE,E0DD)
  try {
    Calpeno::ByteReader reader(static_cast<const uint8_t*>(pixels), length);
    // Each pass takes at least the eight bytes of tag and length, so the loop ends at the
    // delimiter, at a fault, or with the reader's exception at the end of the data. The smallest
    // accepted value is 16 bytes: an empty offset table item, then the delimiter. An empty value
    // fails on the first tag.
    for (size_t items = 0;; ++items) {
      const size_t at = reader.Offset();
      const uint32_t tag = reader.U32("item tag");
      const uint32_t itemLength = reader.U32("item length");
      if (tag == kDelimiter) {
        if (items == 0) return "the sequence delimiter comes before the basic offset table item";
        if (itemLength != 0) return "the sequence delimiter has a length of " + std::to_string(itemLength);
        if (!reader.AtEnd())
          return std::to_string(reader.Remaining()) + " bytes follow the sequence delimiter";
        return std::string();
      }
      if (tag != kItem) {
        // The halves are printed in the usual (group,element) order, so the low half of the number
        // comes first: 0xE000FFFE would show as FFFE,E000.
        char text[96];
        snprintf(text, sizeof text, "bytes at offset %zu are not an item (tag %04X,%04X)", at, tag & 0xFFFFu,
                 tag >> 16);
        return text;
      }
      // Undefined length is refused too: a fragment must state its size, or the next item could
      // not be found by skipping.
      if (itemLength == 0xFFFFFFFFu || (itemLength & 1))
        return "item at offset " + std::to_string(at) + " has the length " + std::to_string(itemLength);
      reader.Skip(itemLength, "item value");
    }
  } catch (const Calpeno::ByteRangeError& error) {
    // The label given to the failed read tells the two cases apart. Running out at a tag means the
    // items were whole but unterminated; at a length or a value, an item was cut off.
    if (error.What() == "item tag") return "the items end without the sequence delimiter";
    return std::string("the pixel value ends inside an item: ") + error.what();
  }
}

// The whole file of `fileId` with the pixel-data element of `pixels` in its
// place in tag order (padded to even length), the trailing attributes after it.
// Whatever can refuse the pixels is decided before the first byte goes out,
// so that a refused write leaves the caller's file as it found it.
int WriteLayout(const char* name, int fileId, int syntax, const void* pixels, size_t pixelLength, bool headerOnly,
                Sink& sink, std::string& errorText) {
  // Three layouts come from the arguments. `headerOnly` ends the file with the pixel element's
  // header; no pixels and no `headerOnly` gives a file without a pixel element; otherwise element
  // header, pixels, pad and trailing attributes follow each other.
  Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>> element;
  int elementLength = 0;
  if (pixels || headerOnly) {
    // `element` receives the bytes that go before the pixel value. The result is the value length
    // the attributes call for, 0xFFFFFFFF for an encapsulated value, and 0 is taken as failure. It
    // has to run while the object still has its attributes, before WriteBeforePixels removes some.
    const uint32_t expected = dicomkit::CreateImageGE(fileId, syntax, element, elementLength);
    if (!expected || !element.get()) {
      errorText = kDiskWriteFailure;
      CALPENO_LOG(LM_WARNING, "%C: %C. OS Error: %m\n", name, errorText.c_str());
      return MC_DISK_WRITE_FAILURE;
    }
    if (!headerOnly && expected != 0xFFFFFFFFu) {
      // A native element states the image's length. Fewer pixel bytes
      // would leave a file whose pixels and attributes disagree; more are
      // padding after the image (readers ignore it), which is left out.
      const size_t padded = pixelLength + (pixelLength & 1);
      // For 1000 expected bytes, 999 given round up to 1000 and pass, the missing one being the
      // pad written below; 998 are refused; 1004 pass and are cut to 1000 further down.
      if (padded < expected) {
        errorText = "Pixel data length does not match the image attributes";
        CALPENO_LOG(LM_WARNING, "%C: %C (%Q bytes given, %u expected)\n", name, errorText.c_str(),
                    static_cast<ACE_UINT64>(pixelLength), expected);
        return MC_CALLBACK_CANNOT_COMPLY;
      }
      if (pixelLength > expected) {
        CALPENO_LOG(LM_DEBUG, "%C: %Q bytes of padding after the image's %u bytes of pixel data are left out.\n", name,
                    static_cast<ACE_UINT64>(pixelLength - expected), expected);
        // The cut must match the length already stated in the element header, or a reader would
        // take the surplus for the next attribute.
        pixelLength = expected;
      }
    }
    if (!headerOnly && expected == 0xFFFFFFFFu) {
      const std::string fault = EncapsulatedFormFault(pixels, pixelLength);
      if (!fault.empty()) {
        errorText = "Encapsulated pixel data are not items followed by the sequence delimiter: " + fault;
        CALPENO_LOG(LM_WARNING, "%C: %C\n", name, errorText.c_str());
        return MC_CALLBACK_CANNOT_COMPLY;
      }
    }
  }

  std::vector<unsigned char> trailing;
  const int before = WriteBeforePixels(name, fileId, syntax, sink, trailing, errorText);
  if (before != 1) return before;
  // An image without pixel data: the trailing attributes follow directly on those before the pixel
  // data, and no pixel element is written.
  if (!pixels && !headerOnly)
    return sink.Write(trailing.data(), trailing.size()) ? 1 : (errorText = kDiskWriteFailure, MC_DISK_WRITE_FAILURE);
  // The trailing attributes are dropped here on purpose of the layout: whoever takes these bytes
  // appends the pixel value, and only after it could they follow.
  if (headerOnly) return sink.Write(element.get(), static_cast<size_t>(elementLength)) ? 1 : MC_DISK_WRITE_FAILURE;
  static const unsigned char zero = 0;
  bool written = sink.Write(element.get(), static_cast<size_t>(elementLength)) && sink.Write(pixels, pixelLength);
  // DICOM values have even length. A value of 999 bytes gets one zero byte, and the trailing
  // attributes then start where the element header says the value ends.
  if (written && (pixelLength & 1)) {
    CALPENO_LOG(LM_DEBUG, "%C: Writing pad char to make pixel data field length even.\n", name);
    written = sink.Write(&zero, 1);
  }
  if (written) written = sink.Write(trailing.data(), trailing.size());
  if (!written) {
    errorText = kDiskWriteFailure;
    CALPENO_LOG(LM_WARNING, "%C: %C. OS Error: %m\n", name, errorText.c_str());
    return MC_DISK_WRITE_FAILURE;
  }
  return 1;
}

}  // namespace

// Returns 1 or MC_CALLBACK_CANNOT_COMPLY; the toolkit's own status appears only in the log. A tag
// the object does not hold is a failure as well.
int DICOMSCU::deleteSingleAttribute(int objectId, unsigned long tag) {
  const MC_STATUS status = MC_Delete_Attribute(objectId, tag);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::deleteSingleAttribute: Could not delete tag. Msg ID %d: Tag %d : Merge Error: %C\n",
                objectId, static_cast<int>(tag), MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  CALPENO_LOG(LM_DEBUG, "DICOMSCU::deleteSingleAttribute: deleted tag %d\n", static_cast<int>(tag));
  return 1;
}

int DICOMSCU::removePrivateTags(int objectId) {
  // The tags are gathered first: deleting under the walk would move its cursor.
  std::vector<unsigned long> odd;
  unsigned long tag = 0;
  MC_VR vr;
  int values = 0;
  MC_STATUS status = MC_Get_First_Attribute(objectId, &tag, &vr, &values);
  // An object without attributes is no error: the loop below is skipped and the result is 1.
  if (status != MC_NORMAL_COMPLETION && status != MC_NO_MORE_ATTRIBUTES) {
    CALPENO_LOG(LM_WARNING,
                "DICOMSCU::removePrivateTags: Could not access the first tag from dicom message. Msg ID %d: Merge "
                "Error: %C\n",
                objectId, MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  // The group is the upper half of the tag, and odd groups are private: 0x00730010 has group
  // 0x0073 and is collected, 0x00280010 has group 0x0028 and stays.
  for (; status == MC_NORMAL_COMPLETION; status = MC_Get_Next_Attribute(objectId, &tag, &vr, &values))
    if ((tag >> 16) & 1) odd.push_back(tag);
  // The walk has to end because there were no more attributes. With any other status the list may
  // be incomplete, so nothing is deleted and the status goes to the caller.
  if (status != MC_NO_MORE_ATTRIBUTES) return status;
  for (unsigned long each : odd)
    if (deleteSingleAttribute(objectId, each) != 1) return MC_CALLBACK_CANNOT_COMPLY;
  return 1;
}

// Turns a stored, compressed header into an open toolkit file object that the writers can edit. On
// success the result is 1 and the caller must free `fileId`; on failure `fileId` is -1.
// `transferSyntax` is the syntax of the stored header, not that of the file to be written. The
// study may be changed on the way.
int DICOMSCU::buildPart10DICOMHeader(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                                     uint32_t length, int& fileId, int& transferSyntax, std::string& errorText) {
  fileId = -1;
  // Without a stored header there is no data set to rebuild.
  if (!storedHeader || !length) {
    errorText = "No stored DICOM header";
    CALPENO_LOG(LM_DEBUG,
                "DCMSCU::buildPart10DICOMHeader: Could not get transfer syntax from constructed dicom message. "
                "Merge Error: %C\n",
                errorText.c_str());
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  std::vector<unsigned char> data;
  if (!Inflate(storedHeader, length, data, "DICOMSCU::buildPart10DICOMHeader")) {
    errorText = "Internal Error";
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  // Holds the object through the many early returns below, each of which frees it without further
  // code.
  FileClose file;
  MC_STATUS status = static_cast<MC_STATUS>(OpenStored(applicationId, data, file.id));
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "DICOMSCU::buildPart10DICOMHeader: Failed to open file up to pixel data. Merge Error: %C\n",
                MC_Error_Message(status));
    return status;
  }
  char uid[256] = {0};
  // The stored UID is read here because the writers later overwrite this attribute with the output
  // syntax. It is needed twice: for the returned enum and for the private attribute below.
  status = MC_Get_Value_To_String(file.id, kTransferSyntaxUid, 100, uid);
  if (status != MC_NORMAL_COMPLETION) {
    errorText = "Can not determine the transfer syntax of the dicom. Information missing from the file";
    CALPENO_LOG(LM_WARNING, "DICOMSCU::buildPart10DICOMHeader: %C\n", errorText.c_str());
    return status;
  }
  TRANSFER_SYNTAX syntax;
  status = MC_Get_Enum_From_Transfer_Syntax(uid, &syntax);
  if (status != MC_NORMAL_COMPLETION) {
    errorText = "Could not determnine the transfer syntax.";
    CALPENO_LOG(LM_WARNING, "DICOMSCU::buildPart10DICOMHeader: %C\n", errorText.c_str());
    return status;
  }
  // A pixel padding value of "0" is taken out of the study together with its range limit
  // (0028,0121), which has no meaning without it. This happens before the callers run their
  // StudySORStreamEditor on the same study.
  if (study.getSingletonTagAsString("00280120") == "0") {
    study.eraseSingletonTag("00280120");
    study.eraseSingletonTag("00280121");
  }
  // Element 06 is replaced; the block's other elements stay.
  status = MC_Add_Private_Block(file.id, kCreator, kPrivateGroup);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_ERROR,
                "DCMSCU::buildPart10DICOMHeader: Unable to add private group CALPENOPRIVATEGROUP. Merge Error: %C\n",
                MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  status = MC_Add_Private_Attribute(file.id, kCreator, kPrivateGroup, kOriginalSyntaxElement, MC_VR_LO);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "DCMSCU::buildPart10DICOMHeader: Unable to add original transfer syntax private attribute DCM "
                "Original Transfer Syntax. Merge Error: %C\n",
                MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  status = MC_Set_pValue_From_String(file.id, kCreator, kPrivateGroup, kOriginalSyntaxElement, uid);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "DCMSCU::buildPart10DICOMHeader: Could not add private tag original transfer syntax to the forward "
                "message to dicom message. Merge Error: %C\n",
                MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  transferSyntax = syntax;
  // Ownership passes to the caller: with the guard's id at -1 its destructor frees nothing.
  fileId = file.id;
  file.id = -1;
  return 1;
}

// Gives the file up to and including the pixel element's header, for a caller that supplies the
// pixel value itself. Private groups are kept, and the attributes after the pixel data are not
// part of the result.
int DICOMSCU::createPart10DICOMHeader(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                                      uint32_t length, std::vector<unsigned char>& bytes, std::string& errorText) {
  const char* const name = "DICOMSCU::createPart10DICOMHeader";
  CALPENO_LOG(LM_DEBUG, "%C: Creating Part 10 File for study %C\n", name,
              study.getSingletonTagAsString("0020000d").c_str());
  bytes.clear();
  FileClose file;
  int syntax = EXPLICIT_LITTLE_ENDIAN;
  int status = StartWriter(name, applicationId, study, storedHeader, length, false, file, syntax, errorText);
  if (status != 1) return status;
  Sink sink(bytes);
  status = WriteLayout(name, file.id, syntax, nullptr, 0, true, sink, errorText);
  // The sink may have taken bytes before the failure; clearing them means that the caller gets
  // either a complete result or an empty buffer.
  if (status != 1) bytes.clear();
  return status;
}

// Builds the whole file in memory. Null `pixels` gives a file without a pixel element; otherwise
// they must already be in the study's output syntax, since they are checked and copied but not
// converted.
int DICOMSCU::writePart10File(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                              uint32_t length, const void* pixels, size_t pixelLength,
                              std::vector<unsigned char>& bytes, std::string& errorText, bool removePrivate) {
  const char* const name = "DICOMSCU::writePart10File";
  bytes.clear();
  FileClose file;
  int syntax = EXPLICIT_LITTLE_ENDIAN;
  int status = StartWriter(name, applicationId, study, storedHeader, length, removePrivate, file, syntax, errorText);
  if (status != 1) return status;
  Sink sink(bytes);
  status = WriteLayout(name, file.id, syntax, pixels, pixelLength, false, sink, errorText);
  if (status != 1) bytes.clear();
  return status;
}

// Same result as the memory form, written from the descriptor's current position on. The
// descriptor stays open and belongs to the caller. Failures found before the first write leave the
// file untouched; a write error later on leaves what was written so far.
int DICOMSCU::writePart10File(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* storedHeader,
                              uint32_t length, const void* pixels, size_t pixelLength, std::string& errorText,
                              bool removePrivate) {
  const char* const name = "DICOMSCU::writePart10File";
  FileClose file;
  int syntax = EXPLICIT_LITTLE_ENDIAN;
  int status = StartWriter(name, applicationId, study, storedHeader, length, removePrivate, file, syntax, errorText);
  if (status != 1) return status;
  Sink sink(fd);
  return WriteLayout(name, file.id, syntax, pixels, pixelLength, false, sink, errorText);
}

namespace {

// Lowest byte first, whatever the machine's own order: 0x00000104 becomes 04 01 00 00.
void Put32LE(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Writes at a given place without moving the descriptor's position. FinishFrames relies on this:
// it goes back to fill in the offset table and then carries on appending at the end.
bool WriteAt(int fd, const void* data, size_t size, off_t position) {
  const char* bytes = static_cast<const char*>(data);
  while (size) {
    const ssize_t written = ::pwrite(fd, bytes, size, position);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
    position += written;
  }
  return true;
}

// The bytes a native frame takes in the pixel value: those its bits span,
// the first one shared with the previous frame when the frame starts inside
// a byte. 0 for encapsulated frames and images whose attributes do not say.
uint64_t NativeFrameBytes(const DICOMSCU::MFHeader& state, uint32_t frame) {
  // A non-empty offset table is the mark of an encapsulated value throughout the frame functions.
  if (!state.offsetTable.empty() || !state.bitsPerFrame) return 0;
  const uint64_t first = frame * state.bitsPerFrame;
  // With 12 bits per frame, frame 0 covers bits 0 to 11 and takes (0+12+7)/8 - 0 = 2 bytes. Frame
  // 1 starts at bit 12, inside byte 1, and takes (12+12+7)/8 - 12/8 = 3 - 1 = 2 bytes. Byte 1
  // counts in both, so the two frames fill 3 bytes, not 4.
  return (first + state.bitsPerFrame + 7) / 8 - first / 8;
}

// Whether the next native frame has the length its bits take. The last
// frame may carry the pad byte of an odd value; it is dropped here, since
// the value's pad is written after the last frame. An empty frame (a
// component without coefficients) writes nothing.
bool FitNativeFrame(const DICOMSCU::MFHeader& state, size_t& frameLength, const char* name,
                    std::string& errorText) {
  // An expected length of 0 means that there is nothing to compare with, and the frame is taken as
  // given.
  const uint64_t expected = NativeFrameBytes(state, state.written);
  if (!expected || !frameLength || frameLength == expected) return true;
  const bool oddValue = ((state.frames * state.bitsPerFrame + 7) / 8) & 1;
  // Three frames of 9 bytes make 27, an odd value, so the last frame may arrive with 10 bytes and
  // is cut to 9; FinishFrames then adds the pad. A 10-byte frame before the last one is refused,
  // as its extra byte would shift all that follow.
  if (state.written + 1 == state.frames && oddValue && frameLength == expected + 1) {
    frameLength = static_cast<size_t>(expected);
    return true;
  }
  errorText = "Frame length does not match the image attributes";
  CALPENO_LOG(LM_WARNING, "%C: %C (frame %u: %Q bytes given, %Q expected)\n", name, errorText.c_str(), state.written,
              static_cast<ACE_UINT64>(frameLength), static_cast<ACE_UINT64>(expected));
  return false;
}

// Writes a frame at the end of the pixel value. A frame that starts inside
// a byte shares that byte with the previous frame: their bits are joined.
bool WriteFrame(int fd, DICOMSCU::MFHeader& state, const void* frame, size_t frameLength, const char* name) {
  // The descriptor must be seekable, and readable too when frames do not end on whole bytes,
  // because the shared byte is read back. Its position must be the end of the previous frame, as
  // the earlier calls left it.
  if (!frameLength) return true;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return false;
  const unsigned char* bytes = static_cast<const unsigned char*>(frame);
  // With 12 bits per frame, frame 1 starts at bit 12, and 12 % 8 = 4 leads here; frame 2 starts at
  // bit 24 and takes the plain path below.
  if (state.offsetTable.empty() && state.bitsPerFrame && (state.written * state.bitsPerFrame) % 8) {
    unsigned char last = 0;
    if (end < 1 || ::pread(fd, &last, 1, end - 1) != 1) {
      CALPENO_LOG(LM_CRITICAL, "%C: Could not read byte at last position. OS Error: %m \n", name);
      return false;
    }
    // Joining by OR needs the bits that belong to the other frame to be zero in both bytes.
    last |= bytes[0];
    if (!WriteAt(fd, &last, 1, end - 1)) return false;
    ++bytes;
    // The first byte went into the one already in the file, so only the rest adds to pixelBytes:
    // two 12-bit frames of 2 bytes each count 2 + 1 = 3.
    --frameLength;
    state.pixelBytes += frameLength;
    // WriteAt does not move the position, so it is set behind the frame by hand; the next frame
    // and the closing bytes are appended from there.
    return WriteAt(fd, bytes, frameLength, end) && ::lseek(fd, end + static_cast<off_t>(frameLength), SEEK_SET) >= 0;
  }
  state.pixelBytes += frameLength;
  Sink sink(fd);
  return sink.Write(bytes, frameLength);
}

// After the last frame: the sequence delimiter and the offset table of an
// encapsulated value, the pad byte of a native one, then the trailing attributes.
bool FinishFrames(int fd, DICOMSCU::MFHeader& state, std::string& errorText, const char* name) {
  // Runs once, when the last frame is in the file and the position stands right behind it. The
  // trailing attributes must come last, after the delimiter or pad has closed the pixel value.
  Sink sink(fd);
  if (!state.offsetTable.empty()) {
    static const unsigned char delimiter[8] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
    if (!sink.Write(delimiter, sizeof delimiter)) {
      errorText = "Unable to write end marker to the disk";
      return false;
    }
    // The table was written with zeros for the frames still to come. By now their offsets are
    // known, so it is written again over the same bytes, while the append position stays behind
    // the delimiter.
    if (!WriteAt(fd, state.offsetTable.data(), state.offsetTable.size(), static_cast<off_t>(state.tablePosition))) {
      CALPENO_LOG(LM_ERROR, "%C: Could not write multi frame header. OS Error: %m\n", name);
      errorText = kDiskWriteFailure;
      return false;
    }
  } else if (state.pixelBytes & 1) {
    static const unsigned char zero = 0;
    if (!sink.Write(&zero, 1)) {
      errorText = kDiskWriteFailure;
      return false;
    }
  }
  // These bytes were taken from the object by WriteBeforePixels at the first frame and have waited
  // in the state since.
  if (!sink.Write(state.trailing.data(), state.trailing.size())) {
    errorText = kDiskWriteFailure;
    return false;
  }
  return true;
}

// How the frames are laid out: an encapsulated value (`pixelLength` undefined)
// gets its offset table, with the first frame's length when more follow; a
// native one the bits each frame takes.
void LayOutFrames(int fileId, uint32_t pixelLength, size_t frameLength, DICOMSCU::MFHeader& state) {
  if (pixelLength == 0xFFFFFFFFu) {
    // One frame gets just an item header with length 0, an empty table. More frames get 8 bytes of
    // header and 4 per frame: for 3 frames 8 + 12 = 20 bytes, with 12 as the item length.
    state.offsetTable.assign(state.frames == 1 ? 8 : 8 + 4 * static_cast<size_t>(state.frames), 0);
    const unsigned char item[4] = {0xFE, 0xFF, 0x00, 0xE0};
    memcpy(state.offsetTable.data(), item, 4);
    if (state.frames > 1) {
      Put32LE(state.offsetTable.data() + 4, 4 * state.frames);
      // Bytes 8 to 11 are the entry of frame 0 and stay 0, as offsets count from the first item
      // after the table. Frame 1 starts where frame 0 ends, so its entry is the first frame's
      // length, item headers included.
      Put32LE(state.offsetTable.data() + 12, static_cast<uint32_t>(frameLength));
    }
  } else {
    uint64_t values[4] = {0, 0, 0, 0};  // samples, bits allocated, rows, columns
    const unsigned long tags[4] = {0x00280002UL, 0x00280100UL, 0x00280010UL, 0x00280011UL};
    for (size_t i = 0; i < 4; ++i) {
      int value = 0;
      // An attribute that is missing, unreadable or not positive is handed on as 0.
      if (MC_Get_Value_To_Int(fileId, tags[i], &value) != MC_NORMAL_COMPLETION || value <= 0) value = 0;
      values[i] = static_cast<uint64_t>(value);
    }
    // The array follows the order of `tags`, while the call takes rows, columns, bits allocated
    // and samples: hence the indices 2, 3, 1, 0.
    state.bitsPerFrame = dicomkit::NativeFrameBits(values[2], values[3], values[1], values[0],
                                                   dicomkit::PhotometricInterpretationOf(fileId).c_str());
  }
}

// Writes the encapsulated value's offset table where it stands (its position
// kept for the entries of later frames); 1, or the failure's status.
int WriteOffsetTable(int fd, Sink& sink, DICOMSCU::MFHeader& state, const char* name, std::string& errorText) {
  // A native value has no table; the function then writes nothing and succeeds.
  if (!state.offsetTable.empty()) {
    // Taken before the write, since this is where FinishFrames later puts the finished table.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
      CALPENO_LOG(LM_ERROR, "Unable to set the position for the multiframe header\n");
      errorText = kDiskWriteFailure;
      return MC_DISK_WRITE_FAILURE;
    }
    state.tablePosition = position;
    if (!sink.Write(state.offsetTable.data(), state.offsetTable.size())) {
      CALPENO_LOG(LM_ERROR, "%C: Could not write multi frame header. OS Error: %m\n", name);
      errorText = kDiskWriteFailure;
      return MC_DISK_WRITE_FAILURE;
    }
  }
  return 1;
}

}  // namespace

// Starts a multi-frame file: header, pixel element and frame 0. `state` carries all that the later
// writeMFPart10FileInsertFrame calls need, so the same state and descriptor must be passed to them
// in frame order, with nothing else moving the file position. A file of one frame is completed
// here.
int DICOMSCU::writeMFPart10FileFirstFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, MFHeader& state,
                                          const void* storedHeader, uint32_t length, const void* frame,
                                          size_t frameLength, std::string& errorText, bool& hasTrailing,
                                          bool removePrivate) {
  const char* const name = "DICOMSCU::writeMFPart10FileFirstFrame";
  // Reported false in every case: the attributes after the pixel data are kept in state.trailing,
  // and FinishFrames writes them behind the last frame.
  hasTrailing = false;
  state = MFHeader();
  FileClose file;
  int storedSyntax = 0;
  int status =
      buildPart10DICOMHeader(applicationId, study, storedHeader, length, file.id, storedSyntax, errorText);
  if (status != 1) {
    CALPENO_LOG(LM_WARNING, "%C: Trouble creating the DICOM File Header. Merge Error: %C\n", name,
                MC_Error_Message(static_cast<MC_STATUS>(status)));
    return status;
  }
  // The study's own UIDs are settled before the editor runs on it. The media storage UID, if there
  // is one, becomes the SOP instance UID (0008,0018).
  const ACE_CString mediaUid = study.getSingletonTagAsString("00020003");
  if (mediaUid.length()) study.addSingletonTag("00080018", mediaUid, true);
  const ACE_CString seriesUid = study.getSingletonTagAsString("0020000e");
  const ACE_CString::size_type dash = seriesUid.find('-');
  // The series UID is cut at its first dash, a character that DICOM UIDs cannot contain: "1.2.3-4"
  // becomes "1.2.3".
  if (dash != ACE_CString::npos) study.addSingletonTag("0020000e", seriesUid.substr(0, dash), true);
  StudySORStreamEditor editor(study);
  editor.Edit(file.id);
  MatchMediaStorageUid(file.id);
  if (removePrivate && (status = removePrivateTags(file.id)) != 1) {
    CALPENO_LOG(LM_WARNING, "%C: Could not remove private tags from dicom message. Merge Error: %C\n", name,
                MC_Error_Message(static_cast<MC_STATUS>(status)));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  const int syntax = OutputSyntax(study);
  char uid[100] = {0};
  if (MC_Get_Transfer_Syntax_From_Enum(static_cast<TRANSFER_SYNTAX>(syntax), uid, sizeof uid) == MC_NORMAL_COMPLETION)
    MC_Set_Value_From_String(file.id, kTransferSyntaxUid, uid);

  const ACE_CString frames = study.getSingletonTagAsString("00280008");
  char* end = nullptr;
  const unsigned long count = frames.length() ? strtoul(frames.c_str(), &end, 10) : 1;
  // A missing tag means one frame; a present one must be a number to its last character, so "3x"
  // is refused. The upper limit keeps the offset table's 32-bit item length from overflowing: 4 *
  // 0x3FFFFFFF is 0xFFFFFFFC, whereas one frame more would wrap to 0.
  if ((frames.length() && (end == frames.c_str() || *end)) || count == 0 || count > 0x3FFFFFFFUL) {
    CALPENO_LOG(LM_ERROR, "%C: Could not find number of frames tag\n", name);
    errorText = "Could not find number of frames tag";
    return MC_DISK_WRITE_FAILURE;
  }
  state.frames = static_cast<uint32_t>(count);

  Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>> element;
  int elementLength = 0;
  // As in WriteLayout, this reads the image's attributes and so comes before WriteBeforePixels.
  // The returned length also decides in LayOutFrames between the encapsulated and the native form.
  const uint32_t pixelLength = dicomkit::CreateImageGE(file.id, syntax, element, elementLength);
  if (!pixelLength || !element.get()) {
    errorText = kDiskWriteFailure;
    return MC_DISK_WRITE_FAILURE;
  }
  LayOutFrames(file.id, pixelLength, frameLength, state);

  // The last check that can refuse the frame, placed before the first byte is written.
  // LayOutFrames must have run, because the check uses bitsPerFrame and the offset table.
  if (!FitNativeFrame(state, frameLength, name, errorText)) return MC_CALLBACK_CANNOT_COMPLY;

  Sink sink(fd);
  status = WriteBeforePixels(name, file.id, syntax, sink, state.trailing, errorText);
  if (status != 1) return status;
  if (!sink.Write(element.get(), static_cast<size_t>(elementLength))) {
    errorText = kDiskWriteFailure;
    return MC_DISK_WRITE_FAILURE;
  }
  // The table is the first item of the encapsulated value, so it stands between the element header
  // and frame 0.
  status = WriteOffsetTable(fd, sink, state, name, errorText);
  if (status != 1) return status;
  if (!WriteFrame(fd, state, frame, frameLength, name)) {
    errorText = kDiskWriteFailure;
    CALPENO_LOG(LM_WARNING, "%C: %C. OS Error: %m\n", name, errorText.c_str());
    return MC_DISK_WRITE_FAILURE;
  }
  // From here on `written` is both the number of frames in the file and the index of the next one.
  // A value of 0 tells the insert function that the file has not been started.
  state.written = 1;
  if (state.frames == 1 && !FinishFrames(fd, state, errorText, name)) return MC_DISK_WRITE_FAILURE;
  return 1;
}

// Appends the next frame; its index is state.written, not an argument, so frames must come in
// order. The call that brings the last frame also closes the file's data through FinishFrames.
int DICOMSCU::writeMFPart10FileInsertFrame(int, int fd, StudyDoc::XmlStudy&, const void* frame, size_t frameLength,
                                           MFHeader& state, std::string& errorText) {
  const char* const name = "DICOMSCU::writeMFPart10FileInsertFrame";
  if (state.written < 1) {
    CALPENO_LOG(LM_ERROR, "%C: writeMFPart10FileFirstFrame must be called before this function\n", name);
    errorText = "writeMFPart10FileFirstFrame must be called before this function";
    return MC_DISK_WRITE_FAILURE;
  }
  // The offset table has one entry per frame the file announces.
  if (state.written >= state.frames) {
    CALPENO_LOG(LM_ERROR, "%C: The file holds all its %u frames already.\n", name, state.frames);
    errorText = "The file holds all its frames already";
    return MC_DISK_WRITE_FAILURE;
  }
  if (!FitNativeFrame(state, frameLength, name, errorText)) return MC_CALLBACK_CANNOT_COMPLY;
  if (!WriteFrame(fd, state, frame, frameLength, name)) {
    char text[128];
    snprintf(text, sizeof text, "%s: Failed to write frame# %u to the DICOM file.", name, state.written);
    errorText = text;
    CALPENO_LOG(LM_ERROR, "%C OS Error: %m\n", text);
    return MC_DISK_WRITE_FAILURE;
  }
  // The end of this frame is the start of the next, so its length yields the next entry. The last
  // frame has no successor and would write past the table.
  if (!state.offsetTable.empty() && state.written + 1 < state.frames) {
    unsigned char* entries = state.offsetTable.data() + 8;
    const uint32_t previous = static_cast<uint32_t>(entries[4 * state.written]) |
                              static_cast<uint32_t>(entries[4 * state.written + 1]) << 8 |
                              static_cast<uint32_t>(entries[4 * state.written + 2]) << 16 |
                              static_cast<uint32_t>(entries[4 * state.written + 3]) << 24;
    // For frames of 100, 60 and 80 bytes the first call set entry 1 to 100. Inserting frame 1
    // reads that 100, adds 60 and sets entry 2 to 160; inserting frame 2 sets nothing.
    Put32LE(entries + 4 * (state.written + 1), previous + static_cast<uint32_t>(frameLength));
  }
  ++state.written;
  if (state.written == state.frames && !FinishFrames(fd, state, errorText, name)) return MC_DISK_WRITE_FAILURE;
  return 1;
}

// Here the study is the target, not the source: the stored header is written to the descriptor
// without the study's values, and the same object then fills the study.
int DICOMSCU::WriteOriginalDicomTagsToFile(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                           const void* codedImageHeader, uint32_t length) {
  const char* const name = "DICOMSCU::WriteOriginalDicomTagsToFile";
  uint32_t storedLength = 0;
  const uint8_t* stored = VqkImageHeader::GetTaggedComponent(storedLength, 1, codedImageHeader, length);
  if (!stored || !storedLength) {
    CALPENO_LOG(LM_WARNING, "%C: There is no uncompressed dicom data.\n", name);
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  std::vector<unsigned char> data;
  if (!Inflate(stored, storedLength, data, name)) return MC_CALLBACK_CANNOT_COMPLY;
  FileClose file;
  MC_STATUS status = MC_Create_Empty_File(&file.id, kInMemoryFile);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "%C: Failed to create file. Merge Error: %C\n", name, MC_Error_Message(status));
    return status;
  }
  // Opened in a single attempt, without the padded second one that OpenStored makes.
  status = MC_Open_File_From_Buffer(applicationId, file.id, data.data(), data.size());
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "%C: Failed to open file up to pixel data. Merge Error: %C\n", name,
                MC_Error_Message(status));
    return status;
  }
  Sink sink(fd);
  // The object is written as it was opened: no editing, no change of transfer syntax and no
  // removal of private groups.
  status = MC_Write_File(file.id, 0, &sink, Sink::FileWriter);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "%C: Unable to write file. Merge Error: %C\n", name, MC_Error_Message(status));
    return status;
  }
  // The conversion's result is returned as it is. A failure at this point comes after the file has
  // been written.
  return dicomkit::ConvertDcmMsgToStudy(file.id, study);
}

// ---- coded image components ----

namespace {

// What the writers take from a coded image component: its stored header
// (block 1, null when it has none) and whether it holds coefficients.
// Components before 2.0 are refused.
int CodedImageParts(const char* name, const void* component, uint32_t length, const uint8_t*& storedHeader,
                    uint32_t& storedLength, bool& hasPixels, std::string& errorText) {
  VqkImageHeader header;
  if (!component || !header.ReadFrom(static_cast<const uint8_t*>(component), length)) {
    errorText = "The image component is shorter than its header";
    CALPENO_LOG(LM_WARNING, "%C - %C\n", name, errorText.c_str());
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  if (header.m_version < VqkImageHeader::VERSION_2_0) {
    errorText = "Cannot convert 1.X Data to DICOM";
    CALPENO_LOG(LM_WARNING, "%C - %C\n", name, errorText.c_str());
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  storedLength = 0;
  storedHeader = VqkImageHeader::GetTaggedComponent(storedLength, 1, component, length);
  // A null pointer is the one sign for "no header". The file writers then fail in
  // buildPart10DICOMHeader, while the function for the trailing attributes treats it as nothing to
  // write.
  if (!storedLength) storedHeader = nullptr;
  // Both signs are needed for "no pixels": a zero dimension, and a first offset equal to the
  // header size. A component with only one of them still goes to the inverter.
  hasPixels = !((header.m_rows == 0 || header.m_cols == 0) && header.Offset(0) == VqkImageHeader::HEADER_SIZE);
  return 1;
}

// The image named in inversion failures: the first image of the first series.
ACE_CString FirstImageUid(const StudyDoc::XmlStudy& study) {
  // Used for log text only, so a study without series or images gives an empty name instead of an
  // error.
  if (study.beginSeries() == study.endSeries()) return ACE_CString();
  const StudyDoc::XmlSeries& series = *study.beginSeries()->second;
  return series.beginImages() == series.endImages() ? ACE_CString() : series.beginImages()->first;
}

// Rebuilds one frame into `buffer` with a multi-frame inverter; the frame's
// length in `written`. False after the error line of `name`.
bool InvertFrame(const char* name, StudyDoc::XmlStudy& study, const SharedDynamicDecodeMgr& decoder,
                 const void* component, uint32_t length, uint32_t frame, uint32_t frames,
                 std::vector<unsigned char>& buffer, uint32_t& written) {
  TRANSFER_SYNTAX syntax = static_cast<TRANSFER_SYNTAX>(OutputSyntax(study));
  VexelonMultiFrameInverter inverter(study, syntax, decoder);
  const uint32_t size = inverter.DICOMPixelFieldFrameSizeInBytes();
  written = 0;
  // A size of 0, a failed allocation and a failed decode all end at the same error line below;
  // clearing the buffer after bad_alloc is what makes the size comparison fail.
  if (size) {
    try {
      buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
      buffer.clear();
    }
  }
  if (size && buffer.size() == size) {
    // The inverter writes straight into `buffer`, which therefore must not be resized before
    // decoding is done. Everything is set on the inverter before the decode call.
    inverter.SetInversionBuffer(buffer.data(), size);
    inverter.SetDataBuffer(static_cast<const uint8_t*>(component), length);
    inverter.SetFrameNumber(static_cast<int>(frame));
    // The count includes the current frame: of 5 frames, frame 0 has 5 remaining and frame 4 has
    // 1.
    inverter.SetRemainingFrames(static_cast<int>(frames - frame));
    // A reported length above the buffer's size is treated as a failure, so callers can use
    // `written` bytes without checking again.
    if (inverter.DecodeDICOMPixelFieldData(written) != -1 && written <= size) return true;
  }
  CALPENO_LOG(LM_ERROR, "%C: Failed to invert frame for image %C\n", name, FirstImageUid(study).c_str());
  return false;
}

}  // namespace

// Rebuilds the pixel value from a coded component and passes it with the component's stored header
// to the form above that takes ready pixels. All decoding is done before anything is written, so a
// component that cannot be inverted leaves the file untouched.
int DICOMSCU::writePart10File(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* component,
                              uint32_t length, std::string& errorText, bool removePrivate,
                              const SharedDynamicDecodeMgr& decoder) {
  const char* const name = "DICOMSCU::writePart10File";
  CALPENO_LOG(LM_DEBUG, "%C: Writing Part 10 File for study %C\n", name,
              study.getSingletonTagAsString("0020000d").c_str());
  const uint8_t* stored = nullptr;
  uint32_t storedLength = 0;
  bool hasPixels = false;
  int status = CodedImageParts(name, component, length, stored, storedLength, hasPixels, errorText);
  if (status != 1) return status;
  const ACE_CString frames = study.getSingletonTagAsString("00280008");
  // A missing frame count passes as a single image. More than one frame has to go through the
  // writeMFPart10File functions, which decode frame by frame.
  if (frames.length() && strtoul(frames.c_str(), nullptr, 10) > 1) {
    errorText = "This function should not be used to convert multiframe images back to dicom.";
    CALPENO_LOG(LM_WARNING, "%C - %C\n", name, errorText.c_str());
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  const uint8_t* pixels = nullptr;
  uint32_t pixelLength = 0;
  TRANSFER_SYNTAX syntax = static_cast<TRANSFER_SYNTAX>(OutputSyntax(study));
  // The inverter owns the rebuilt field until it goes.
  VexelonInverter inverter(static_cast<const uint8_t*>(component), length, study, syntax, decoder);
  // Without coefficients `pixels` stays null, and WriteLayout then writes a file without a pixel
  // element.
  if (hasPixels) {
    if (inverter.Execute() == 0) {
      errorText = "Unable to Invert Pixel Data in the given Image Component";
      CALPENO_LOG(LM_WARNING, "%C: %C\n", name, errorText.c_str());
      return MC_CALLBACK_CANNOT_COMPLY;
    }
    inverter.DICOMPixelFieldData(pixels, pixelLength);
  }
  // The call has to stay inside the inverter's lifetime, because `pixels` points into memory the
  // inverter owns.
  return writePart10File(applicationId, fd, study, stored, storedLength, pixels, pixelLength, errorText,
                         removePrivate);
}

// Decodes frame 0 of a coded component and starts the file with the form above. The buffer it
// decodes into is kept in the state and reused for the later frames.
int DICOMSCU::writeMFPart10FileFirstFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, MFHeader& state,
                                          const void* component, uint32_t length, std::string& errorText,
                                          bool& hasTrailing, bool removePrivate,
                                          const SharedDynamicDecodeMgr& decoder) {
  const char* const name = "DICOMSCU::writeMFPart10FileFirstFrame";
  CALPENO_LOG(LM_DEBUG, "%C: Writing Part 10 File for study %C\n", name,
              study.getSingletonTagAsString("0020000d").c_str());
  hasTrailing = false;
  const uint8_t* stored = nullptr;
  uint32_t storedLength = 0;
  bool hasPixels = false;
  int status = CodedImageParts(name, component, length, stored, storedLength, hasPixels, errorText);
  if (status != 1) return status;
  const ACE_CString frames = study.getSingletonTagAsString("00280008");
  char* end = nullptr;
  // Stricter than the form taking a ready frame: a missing count becomes 0 here and is refused
  // instead of standing for one frame.
  const unsigned long count = frames.length() ? strtoul(frames.c_str(), &end, 10) : 0;
  if (!frames.length() || end == frames.c_str() || *end || count == 0 || count > 0x3FFFFFFFUL) {
    CALPENO_LOG(LM_ERROR, "%C: Could not find number of frames tag\n", name);
    errorText = "Could not find number of frames tag";
    return MC_DISK_WRITE_FAILURE;
  }
  std::vector<unsigned char> buffer;
  uint32_t written = 0;
  if (hasPixels &&
      !InvertFrame(name, study, decoder, component, length, 0, static_cast<uint32_t>(count), buffer, written)) {
    errorText = "Unable to Invert Pixel Data in the given Image Component";
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  status = writeMFPart10FileFirstFrame(applicationId, fd, study, state, stored, storedLength,
                                       buffer.empty() ? nullptr : buffer.data(), written, errorText, hasTrailing,
                                       removePrivate);
  // Must follow the call, which resets `state` and would throw away a buffer stored earlier. A
  // buffer that is not empty also tells the insert function that the frames have pixels to decode.
  state.frameBuffer.swap(buffer);
  return status;
}

// Decodes the next frame into the state's buffer and hands it to the form taking ready frames,
// which does the writing and the counting.
int DICOMSCU::writeMFPart10FileInsertFrame(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                           const void* codedFrame, uint32_t length, MFHeader& state,
                                           std::string& errorText, const SharedDynamicDecodeMgr& decoder) {
  const char* const name = "DICOMSCU::writeMFPart10FileInsertFrame";
  // Out of place frames are refused by the handle form before anything is decoded.
  if (state.written < 1 || state.written >= state.frames)
    return writeMFPart10FileInsertFrame(applicationId, fd, study, nullptr, 0, state, errorText);
  uint32_t written = 0;
  // An empty buffer means that the first component had no coefficients. Later frames are then
  // passed on as null with length 0: they add no bytes but are still counted, so the file is
  // finished after the last one.
  if (!state.frameBuffer.empty()) {
    if (!InvertFrame(name, study, decoder, codedFrame, length, state.written, state.frames, state.frameBuffer,
                     written)) {
      errorText = "Unable to Invert Pixel Data in the given Image Component";
      return MC_CALLBACK_CANNOT_COMPLY;
    }
    // The inverter pads a last frame of odd length on its own; the value's
    // pad is the writer's.
    const uint64_t bytes = NativeFrameBytes(state, state.written);
    // A 9-byte last frame that the inverter reports as 10 is cut back to 9. For encapsulated
    // frames `bytes` is 0 and the length stays as decoded.
    if (bytes && written > bytes) written = static_cast<uint32_t>(bytes);
  }
  return writeMFPart10FileInsertFrame(applicationId, fd, study,
                                      state.frameBuffer.empty() ? nullptr : state.frameBuffer.data(), written, state,
                                      errorText);
}

int DICOMSCU::writeTagsAfterPixelData(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* component,
                                      uint32_t length, std::string& errorText) {
  const char* const name = "DICOMSCU::writeTagsAfterPixelData";
  CALPENO_LOG(LM_DEBUG, "%C: Writing Tags after pixel data for study %C\n", name,
              study.getSingletonTagAsString("0020000d").c_str());
  const uint8_t* stored = nullptr;
  uint32_t storedLength = 0;
  bool hasPixels = false;
  const int status = CodedImageParts(name, component, length, stored, storedLength, hasPixels, errorText);
  if (status != 1) return status;
  // Only the stored header of the component matters here; whether it has pixels does not. A
  // component without a header arrives as null and leads to a file without additions.
  return writeTagsAfterPixelDataUsingCompressedHeader(applicationId, fd, study, stored, storedLength, errorText);
}

// Appends the attributes behind the pixel data to a file whose pixel value is already complete.
// They come from the stored header as it is, without the study's values; the study only names the
// syntax they are encoded in. Files made by the frame functions or by writePart10File with pixels
// already have them.
int DICOMSCU::writeTagsAfterPixelDataUsingCompressedHeader(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                                           const void* storedHeader, uint32_t length,
                                                           std::string& errorText) {
  const char* const name = "DICOMSCU::writeTagsAfterPixelDataUsingCompressedHeader";
  FileClose file;
  MC_STATUS status;
  if (storedHeader && length) {
    std::vector<unsigned char> data;
    if (!Inflate(storedHeader, length, data, name)) {
      errorText = "Internal Error";
      return MC_CALLBACK_CANNOT_COMPLY;
    }
    status = static_cast<MC_STATUS>(OpenStored(applicationId, data, file.id));
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG(LM_WARNING, "%C: Failed to open file up to pixel data. Merge Error: %C\n", name,
                  MC_Error_Message(status));
      return status;
    }
  } else {
    // Without a stored header there is nothing after the pixel data.
    status = MC_Create_Empty_File(&file.id, kInMemoryFile);
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG(LM_WARNING, "%C: Failed to create file. Merge Error: %C\n", name, MC_Error_Message(status));
      return status;
    }
  }
  const int syntax = OutputSyntax(study);
  std::vector<unsigned char> trailing;
  Sink trailingSink(trailing);
  status = MC_Message_To_Stream(file.id, kPixelData + 1, 0xFFFFFFFFUL, static_cast<TRANSFER_SYNTAX>(syntax),
                                &trailingSink, Sink::StreamWriter);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "%C: Merge library error: %C\n", name, MC_Error_Message(status));
    return status;
  }
  // Nothing to add is a success, and the descriptor is not even moved.
  if (trailing.empty()) return 1;
  Sink sink(fd);
  // The attributes go to the end of the file, wherever the descriptor stood before.
  if (::lseek(fd, 0, SEEK_END) < 0 || !sink.Write(trailing.data(), trailing.size())) {
    errorText = kDiskWriteFailure;
    CALPENO_LOG(LM_WARNING, "%C: %C. OS Error: %m\n", name, errorText.c_str());
    return MC_DISK_WRITE_FAILURE;
  }
  return 1;
}

// Computes how many bytes lie behind the pixel data. For a 1000-byte file with the pixel element
// at offset 700, 200 pixel bytes and an explicit syntax, 700 + 200 + 12 = 912 are used and 88
// remain.
uint64_t DICOMSCU::getTagsAfterPixelDataSize(uint64_t fileSize, uint64_t pixelOffset, uint32_t pixelLength,
                                             int transferSyntax) {
  // Implicit VR has a 4-byte tag and a 4-byte length. The explicit form for pixel data adds the
  // VR, two reserved bytes and still a 4-byte length, which makes 12.
  const uint64_t elementHeader =
      transferSyntax == IMPLICIT_LITTLE_ENDIAN || transferSyntax == IMPLICIT_BIG_ENDIAN ? 8 : 12;
  const uint64_t used = pixelOffset + (pixelLength ? pixelLength + elementHeader : 0);
  // The comparison keeps the unsigned subtraction from wrapping to a huge number when the used
  // part reaches beyond the file's size.
  return fileSize > used ? fileSize - used : 0;
}
