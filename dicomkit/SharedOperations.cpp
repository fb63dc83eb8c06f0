// dicomkit: the operations shared by the server, the client and the file
// writers, and the data callbacks handed to the toolkit.
#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Mutex.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/Server/DICOMSCP.h"
#include "dicomkit/dicomkit.h"
#include "platform/Log.h"

namespace {
// Guards m_nameCounter, which CreateFileName increments and which threads share.
ACE_Thread_Mutex g_nameCounterLock;

// Writes all of `size` bytes; false on a short write.
bool WriteAll(int handle, const void* data, size_t size) {
  // A single write may take only part of the block, so the loop advances by what was taken until
  // nothing is left. An interrupted call (EINTR) is repeated. A return of 0 counts as failure,
  // since retrying it could spin forever.
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(handle, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Writes the bytes by shifting, so the result does not depend on the host's byte order. 0x7FE0
// becomes E0 7F in little endian and 7F E0 in big endian.
void Put16(unsigned char* out, uint16_t value, bool bigEndian) {
  out[bigEndian ? 0 : 1] = static_cast<unsigned char>(value >> 8);
  out[bigEndian ? 1 : 0] = static_cast<unsigned char>(value);
}

// Same scheme for four bytes: step i takes the i-th lowest byte and puts it at i, or at 3 - i for
// big endian.
void Put32(unsigned char* out, uint32_t value, bool bigEndian) {
  for (int i = 0; i < 4; ++i) out[bigEndian ? 3 - i : i] = static_cast<unsigned char>(value >> (8 * i));
}

// Supplies (0002,0001) File Meta Information Version: 00H 01H.
MC_STATUS SetGroupTwoElmentOneFunction(int /*messageId*/, unsigned long tag, int /*isFirst*/, void* /*userInfo*/,
                                       int* dataSize, void** dataBuffer, int* isLast) {
  // Static because the toolkit gets only a pointer to it, which must stay valid after this
  // function returns.
  static unsigned char version[2] = {0x00, 0x01};
  // Any other tag is refused with an error, so registering this function for a wrong tag fails
  // rather than writing a version there.
  if (tag != 0x00020001UL) {
    CALPENO_LOG(LM_DEBUG, "dicomkit::SetGroupTwoElmentOneFunction: This function is not for setting tag 0x%08X\n",
                static_cast<unsigned>(tag));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  *dataSize = 2;
  *dataBuffer = version;
  *isLast = 1;
  return MC_NORMAL_COMPLETION;
}
}  // namespace

// An id of -1 means that no message is held. Code that passes the message on, or fails to open
// one, must set the id to -1 or it is freed here.
DICOM::MessageClose::~MessageClose() {
  if (m_messageId != -1) {
    const MC_STATUS status = MC_Free_Message(&m_messageId);
    if (status != MC_NORMAL_COMPLETION)
      CALPENO_LOG_ID(1688, LM_ERROR, "Merge library error: %C.\n", MC_Error_Message(status));
    m_messageId = -1;
  }
}

// Each thread has its own state, so transfers on different threads don't disturb each other.
// Whatever sets up a transfer must therefore run on the same thread as the toolkit call that
// triggers PixelDataCallback.
dicomkit::StreamState& dicomkit::GetStreamState() {
  static thread_local StreamState state;
  return state;
}

// These four functions see only the calling thread's state. Offset and length are filled by the
// PROVIDING_OFFSET_TO_VALUE case of PixelDataCallback; reset them before reading another message,
// or the values of the previous one remain visible.
long dicomkit::getTSSPixelDataOffset() { return GetStreamState().pixelDataOffset; }
long dicomkit::getTSSPixelDataSize() { return GetStreamState().pixelDataLength; }
void dicomkit::resetTSSPixelDataOffset() { GetStreamState().pixelDataOffset = 0; }
void dicomkit::resetTSSPixelDataSize() { GetStreamState().pixelDataLength = 0; }

// Accepts 1 to 64 characters of digits and single dots, with no dot at either end. "1.2.840"
// passes; "1..2" is refused at its second dot. The length test has to come first, because the
// later tests read the first and last character.
bool dicomkit::IsValidDicomUid(const ACE_CString& uid) {
  const size_t length = uid.length();
  if (length == 0) {
    CALPENO_LOG(LM_DEBUG, "dicomkit::IsValidDicomUid: UID length equals zero.\n");
    return false;
  }
  if (length > 64) {
    CALPENO_LOG(LM_DEBUG, "dicomkit::IsValidDicomUid: UID %C length > than 64 chars.\n", uid.c_str());
    return false;
  }
  if (uid[0] == '.' || uid[length - 1] == '.') {
    CALPENO_LOG(LM_DEBUG, "dicomkit::IsValidDicomUid: Cant start or end UID with a dot.\n");
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    const char c = uid[i];
    if (c == '.' && i > 0 && uid[i - 1] == '.') {
      CALPENO_LOG(LM_DEBUG, "dicomkit::IsValidDicomUid: Cant have two dots in a row in UID.\n");
      return false;
    }
    if (c != '.' && (c < '0' || c > '9')) {
      CALPENO_LOG(LM_DEBUG, "dicomkit::IsValidDicomUid: A character in the UID is not a dot or in the range 0-9.\n");
      return false;
    }
  }
  return true;
}

// Only makes up a name; no file is created. Prefix "img", 1000 s, 25 us, counter 7 and extension
// "dcm" give "img1000.25.7.dcm.tmp". The counter keeps names apart when two calls fall in the same
// microsecond.
void dicomkit::CreateFileName(ACE_CString& name, const char* prefix, const char* extension) {
  unsigned counter;
  {
    // The new count is copied while the lock is held; reading m_nameCounter again later could
    // return another thread's number.
    ACE_Guard<ACE_Thread_Mutex> guard(g_nameCounterLock);
    counter = static_cast<unsigned>(++m_nameCounter);
  }
  const ACE_Time_Value now = ACE_OS::gettimeofday();
  char buffer[520];
  snprintf(buffer, sizeof buffer, "%s%u.%u.%u.%s.tmp", prefix ? prefix : "", static_cast<unsigned>(now.sec()),
           static_cast<unsigned>(now.usec()), counter, extension ? extension : "");
  name = buffer;
}

// Size of one uncompressed frame in bits, not bytes, so that 1-bit images stay exact until the
// caller rounds. With 4:2:2 two pixels share one pair of colour samples, 4 samples for 2 pixels,
// hence the factor 2 whatever `samples` says; 4:2:0 averages one and a half samples a pixel.
uint64_t dicomkit::NativeFrameBits(uint64_t rows, uint64_t columns, uint64_t bitsAllocated, uint64_t samples,
                                   const char* photometric) {
  // DICOM pads text of odd length with a space. "YBR_PARTIAL_420" has 15 characters and would not
  // match below with its padding left on.
  std::string name = photometric ? photometric : "";
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
  const uint64_t pixelBits = rows * columns * bitsAllocated;
  if (name == "YBR_FULL_422" || name == "YBR_PARTIAL_422") return pixelBits * 2;
  // Adding 1 before halving rounds an odd product up: 9 pixel bits give 14, not 13.
  if (name == "YBR_PARTIAL_420") return (pixelBits * 3 + 1) / 2;
  return pixelBits * samples;
}

// Returns an empty string when the value is missing or cannot be read; NativeFrameBits then falls
// back to counting all samples per pixel.
std::string dicomkit::PhotometricInterpretationOf(int messageId) {
  char text[65] = {0};
  if (MC_Get_Value_To_String(messageId, 0x00280004UL, sizeof text, text) != MC_NORMAL_COMPLETION) return std::string();
  return text;
}

// Builds the header of the Pixel Data element (7FE0,0010) that goes in front of the pixel bytes,
// and returns the length it wrote there. A failure returns 0 with `header` empty. For encapsulated
// syntaxes the return value is 0xFFFFFFFF, which is not a byte count.
uint32_t dicomkit::CreateImageGE(int messageId, int transferSyntax,
                                 Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>>& header,
                                 int& headerLength) {
  // Cleared before anything can fail, so an early return never leaves the header of a previous
  // image with the caller.
  header.reset();
  headerLength = 0;
  static const struct {
    unsigned long tag;
    const char* name;
  } needed[] = {{0x00280010UL, "MC_ATT_ROWS"},
                {0x00280011UL, "MC_ATT_COLUMNS"},
                {0x00280100UL, "MC_ATT_BITS_ALLOCATED"},
                {0x00280002UL, "MC_ATT_SAMPLES_PER_PIXEL"}};
  // Filled in the order of needed[]: rows, columns, bits allocated, samples per pixel. The
  // NativeFrameBits call below relies on that order.
  uint32_t values[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    int value = 0;
    const MC_STATUS status = MC_Get_Value_To_Int(messageId, needed[i].tag, &value);
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG(LM_DEBUG, "dicomkit::CreateImageGE. Unable to get value from int (%C). Merge Error: %C\n",
                  needed[i].name, MC_Error_Message(status));
      return 0;
    }
    values[i] = static_cast<uint32_t>(value);
  }
  int frames = 1;
  // Number of Frames is optional; without it the image counts as one frame.
  if (MC_Get_Value_To_Int(messageId, 0x00280008UL, &frames) != MC_NORMAL_COMPLETION) frames = 1;
  const std::string photometric = PhotometricInterpretationOf(messageId);
  uint64_t bits = NativeFrameBits(values[0], values[1], values[2], values[3], photometric.c_str());
  // Frames are multiplied as bits and rounded once at the end. Three 1-bit frames of 3 x 3 pixels
  // hold 27 bits, which is 4 bytes; rounding each frame first would give 6.
  bits *= static_cast<uint32_t>(frames);
  uint64_t length = (bits + 7) / 8;
  // DICOM values have an even length, so an odd byte count includes one padding byte.
  if (length & 1) ++length;

  // Syntax numbers 100 to 103 are the native ones here: 100 and 103 use implicit VR, 102 and 103
  // big endian, which leaves 101 as explicit little endian. Every other number is treated as
  // encapsulated.
  const bool encapsulated = transferSyntax < 100 || transferSyntax > 103;
  const bool bigEndian = transferSyntax == 102 || transferSyntax == 103;
  const bool implicitVR = transferSyntax == 100 || transferSyntax == 103;
  if (encapsulated) {
    // 0xFFFFFFFF marks an undefined length, as encapsulated pixel data require. That is why the
    // largest native length accepted below is 0xFFFFFFFE.
    length = 0xFFFFFFFFu;
  } else if (length > 0xFFFFFFFEu) {
    // The element length field holds 32 bits: such an image cannot be native.
    CALPENO_LOG(LM_ERROR, "dicomkit::CreateImageGE: Pixel data of %Q bytes exceed an element's length.\n",
                static_cast<ACE_UINT64>(length));
    return 0;
  }
  // Implicit VR has tag (4) and length (4). Explicit VR has tag (4), VR (2), two reserved zero
  // bytes and length (4).
  headerLength = implicitVR ? 8 : 12;
  header.reset(new unsigned char[headerLength]);
  unsigned char* out = header.get();
  Put16(out, 0x7FE0, bigEndian);
  Put16(out + 2, 0x0010, bigEndian);
  if (implicitVR) {
    Put32(out + 4, static_cast<uint32_t>(length), bigEndian);
  } else {
    out[4] = 'O';
    out[5] = encapsulated ? 'B' : 'W';
    out[6] = out[7] = 0;
    Put32(out + 8, static_cast<uint32_t>(length), bigEndian);
  }
  return static_cast<uint32_t>(length);
}

// Sets the file meta elements for version, SOP class, SOP instance and transfer syntax, stopping
// at the first failure. Elements set before the failure stay in the message, so a caller should
// not write it out after an error. Null UIDs are passed on as empty strings.
int dicomkit::addGroupTwoTags(int messageId, const char* sopClassUid, const char* sopInstanceUid,
                              int transferSyntax) {
  MC_STATUS status = MC_Set_Value_From_Function(messageId, 0x00020001UL, nullptr, SetGroupTwoElmentOneFunction);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "dicomkit::addGroupTwoTags: Could not add File Meta Information Version to dicom message %d. Merge "
                "Error: %C\n",
                messageId, MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  status = MC_Set_Value_From_String(messageId, 0x00020002UL, sopClassUid ? sopClassUid : "");
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "dicomkit::addGroupTwoTags: Could not add Media Storage SOP Class UID %C to dicom message %d. Merge "
                "Error: %C\n",
                sopClassUid ? sopClassUid : "", messageId, MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  status = MC_Set_Value_From_String(messageId, 0x00020003UL, sopInstanceUid ? sopInstanceUid : "");
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "dicomkit::addGroupTwoTags: Could not add Media Storage SOP Instance UID %C to dicom message %d. "
                "Merge Error: %C\n",
                sopInstanceUid ? sopInstanceUid : "", messageId, MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  char uid[200];
  // The file meta information stores the transfer syntax as a UID, so the toolkit's enum value has
  // to be translated first.
  status = MC_Get_Transfer_Syntax_From_Enum(static_cast<TRANSFER_SYNTAX>(transferSyntax), uid, sizeof uid);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "dicomkit::addGroupTwoTags: Could not convert Transfer Syntax %d to a string for message %d. Merge "
                "Error: %C\n",
                transferSyntax, messageId, MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  status = MC_Set_Value_From_String(messageId, 0x00020010UL, uid);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_DEBUG,
                "dicomkit::addGroupTwoTags: Could not add transfer syntax '%C' to dicom message %d. Merge Error: %C\n",
                uid, messageId, MC_Error_Message(status));
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  return MC_NORMAL_COMPLETION;
}

// Opens a response message, optionally adds `info` as a private text element, and sends it with
// the given status. Returns 0 when sent, -1 when the message could not be opened or sent.
int dicomkit::HandleResponse(int associationId, const char* serviceName, int responseCommand,
                             unsigned responseStatus, const char* info) {
  // Frees the response on every way out, including after sending.
  DICOM::MessageClose message;
  if (MC_Open_Message(&message.Id(), serviceName, responseCommand) != MC_NORMAL_COMPLETION) {
    // Keeps the destructor from freeing a message that was never opened.
    message.Id() = -1;
    return -1;
  }
  if (info) {
    // The block must exist before the attribute, and the attribute before its value. Failures in
    // these steps are only logged: the partner waits for a response, so it is sent even without
    // the text.
    MC_STATUS status = MC_Add_Private_Block(message.Id(), "CALPENO", 0x0073);
    if (status != MC_NORMAL_COMPLETION)
      CALPENO_LOG(LM_ERROR,
                  "dicomkit::HandleResponse: Unable to add private group CALPENOPRIVATEGROUP for AssociationID: %d "
                  "and ServiceName: %C. Merge Error: %C\n",
                  associationId, serviceName, MC_Error_Message(status));
    status = MC_Add_Private_Attribute(message.Id(), "CALPENO", 0x0073, 0x1A, MC_VR_LT);
    if (status != MC_NORMAL_COMPLETION)
      CALPENO_LOG(LM_ERROR,
                  "dicomkit::HandleResponse: Unable to add private attribute CALPENO_MESSAGE_INFO_ELEMENT for "
                  "AssociationID: %d and ServiceName: %C. Merge Error: %C\n",
                  associationId, serviceName, MC_Error_Message(status));
    status = MC_Set_pValue_From_String(message.Id(), "CALPENO", 0x0073, 0x1A, info);
    if (status != MC_NORMAL_COMPLETION)
      CALPENO_LOG(LM_ERROR,
                  "dicomkit::HandleResponse: Unable to add private attribute value for AssociationID: %d and "
                  "ServiceName: %C. Merge Error: %C\n",
                  associationId, serviceName, MC_Error_Message(status));
  }
  return MC_Send_Response_Message(associationId, responseStatus, message.Id()) == MC_NORMAL_COMPLETION ? 0 : -1;
}

// Writes a block to the file descriptor in userInfo; "<what>: Write failed for file %s" when it cannot.
static MC_STATUS WriteBlock(void* userInfo, int dataSize, void* data, const char* what, const char* name) {
  // An empty block is a success, not an error, and leaves the file untouched.
  if (!data || dataSize <= 0) return MC_NORMAL_COMPLETION;
  // userInfo carries the descriptor itself in the pointer's bits; it does not point to an int and
  // must not be dereferenced.
  const int handle = static_cast<int>(reinterpret_cast<intptr_t>(userInfo));
  if (!WriteAll(handle, data, static_cast<size_t>(dataSize))) {
    CALPENO_LOG_ID(1616, LM_ERROR, "dicomkit::%C: Write failed for file %C. OS Error: %m\n", what, name);
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  return MC_NORMAL_COMPLETION;
}

MC_STATUS dicomkit::FileCallback(char* fileName, void* userInfo, int dataSize, void* data, int, int) {
  return WriteBlock(userInfo, dataSize, data, "FileCallback", fileName ? fileName : "");
}

// Works as FileCallback does, but the toolkit identifies the data by message id, so the log shows
// that number in place of a file name.
MC_STATUS dicomkit::StreamCallback(int messageId, void* userInfo, int dataSize, void* data, int, int) {
  return WriteBlock(userInfo, dataSize, data, "StreamCallback", std::to_string(messageId).c_str());
}

// Appends each block to the caller's MemBuffer, with `used` as the write position. The caller sets
// data, capacity and the starting `used`; the buffer is never enlarged here.
MC_STATUS dicomkit::MemCallback(int messageId, void* userInfo, int dataSize, void* data, int, int) {
  MemBuffer* buffer = static_cast<MemBuffer*>(userInfo);
  if (!data || dataSize <= 0) return MC_NORMAL_COMPLETION;
  // Checked before copying, so a refused block changes nothing. With capacity 100 and 60 used, a
  // block of 40 still fits and one of 41 is refused.
  if (!buffer || buffer->used + static_cast<unsigned long>(dataSize) > buffer->capacity) {
    CALPENO_LOG(LM_ERROR, "dicomkit::MemCallback: Mem buffer is not big enough to handle data from file %d\n",
                messageId);
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  memcpy(buffer->data + buffer->used, data, static_cast<size_t>(dataSize));
  buffer->used += static_cast<unsigned long>(dataSize);
  return MC_NORMAL_COMPLETION;
}

// Single entry point for pixel data in both directions: requests are answered by DICOMSCU, and
// incoming data go to DICOMSCP. Both work on the calling thread's StreamState.
MC_STATUS dicomkit::PixelDataCallback(int messageId, unsigned long tag, void*, CALLBACK_TYPE type,
                                      unsigned long* dataSize, void** dataBuffer, int isFirst, int* isLast) {
  StreamState& state = GetStreamState();
  switch (type) {
    case REQUEST_FOR_DATA: {
      unsigned long size = 0;
      void* data = nullptr;
      int last = 0;
      // The results go into locals first, so the toolkit's output arguments are changed only when
      // the request succeeds.
      const MC_STATUS status = DICOMSCU::RequestForData(state, size, data, last);
      if (status != MC_NORMAL_COMPLETION) return status;
      if (dataSize) *dataSize = size;
      if (dataBuffer) *dataBuffer = data;
      if (isLast) *isLast = last;
      return MC_NORMAL_COMPLETION;
    }
    case REQUEST_FOR_DATA_LENGTH: {
      unsigned long length = 0;
      const MC_STATUS status = DICOMSCU::RequestForDataLength(state, length);
      if (dataSize) *dataSize = length;
      return status;
    }
    // Both types take the same path; ProvidingData reports success as 0, which is translated into
    // the toolkit's status here. Missing size or buffer pointers are passed as 0 and null.
    case PROVIDING_DATA:
    case PROVIDING_MEDIA_DATA_LENGTH:
      return DICOMSCP::ProvidingData(state, messageId, tag, dataSize ? *dataSize : 0,
                                     dataBuffer ? *dataBuffer : nullptr, isFirst, m_overWriteAssociationInfo) == 0
                 ? MC_NORMAL_COMPLETION
                 : MC_CALLBACK_CANNOT_COMPLY;
    // Accepted without action; nothing is recorded from this announcement.
    case PROVIDING_DATA_LENGTH:
      return MC_NORMAL_COMPLETION;
    // Here dataBuffer leads to an int holding the value's offset, not to pixel bytes.
    case PROVIDING_OFFSET_TO_VALUE: {
      const int* offset = dataBuffer ? static_cast<const int*>(*dataBuffer) : nullptr;
      if (!offset || *offset <= 0) return MC_CALLBACK_CANNOT_COMPLY;
      // The value follows an 8-byte element header in implicit VR, 12 bytes in explicit VR.
      TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN;
      // Preset to an explicit syntax, so the 12-byte header is assumed if the toolkit cannot tell.
      MC_Get_Message_Transfer_Syntax(messageId, &syntax);
      const int headerLength = syntax == IMPLICIT_LITTLE_ENDIAN || syntax == IMPLICIT_BIG_ENDIAN ? 8 : 12;
      // Stores where the element begins, not its value: an offset of 1012 in explicit VR is kept
      // as 1000. Code that wants the pixels must skip the header again.
      state.pixelDataOffset = *offset - headerLength;
      state.pixelDataLength = dataSize ? static_cast<long>(*dataSize) : 0;
      return MC_NORMAL_COMPLETION;
    }
  }
  // Reached only by callback types without a case above. They are logged but reported as success,
  // so the toolkit's operation is not aborted.
  CALPENO_LOG_ID(1618, LM_WARNING, "dicomkit::PixelDataCallback: Unexpected callback type %d\n",
                 static_cast<int>(type));
  return MC_NORMAL_COMPLETION;
}
