// DICOMSCU: the sending side of the DICOM library. Associations opened with
// retries, the two probes of a remote node (C-ECHO and a modality-worklist
// C-FIND), and the transmission of Part-10 files, data sets without the
// Part-10 header, DICOM files held in memory and prepared messages, which an
// SCUStreamEditor may change on the way. Two operations read back and
// restore the transfer syntax a stored file had when it was received.
//
// Files are never read whole. A Part-10 file is read (not mapped: the names
// below keep the toolkit's own words) in windows of kReadWindow bytes, one
// at a time: the toolkit parses it through ReadMemMapCallback with the OB and OW values
// skipped, and when the message goes out the top-level pixel value is handed
// to the association from the file, window after window, through the
// pixel-data call-back (RequestForData). The send takes the file's name
// once, to open it: every parse of it (its nesting measured, a deflated
// data set inflated, the pixel element looked for again) works from the
// window already read and the descriptor the send holds, so a file no
// longer than a window is read once. Encapsulated pixel data stay in the
// file and are written from it in pieces. So are the other values longer
// than 4096 bytes (waveforms, private OB values): the toolkit reads them
// through a duplicate of the descriptor the send holds, never by the file's
// name. A file whose length, modification time or inode change time moves
// while it is sent is refused by name: each window, and each read of those
// values, is checked against what the file was when it was opened. A name
// given to the file or taken from it (another file renamed over its name)
// moves the change time too and is refused alike: a write made beside it
// cannot be told from it. A DICOM file held in memory is copied
// into a temporary file and sent from it, whatever the size of its pixel data.
//
// Results are toolkit statuses (1 success, MC_CALLBACK_CANNOT_COMPLY 4011
// the general failure) unless said otherwise. Each call owns the message it
// builds and frees it on every path; the association is the caller's, except
// for the SendPart10File that opens its own. One association is used by one
// thread at a time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicomkit/DicomkitExport.h"
#include "dicomkit/dicomkit.h"
#include "platform/FileAccess.h"
#include "platform/FileDescriptor.h"
#include "vexelon/Transform/VexelonInverter.h"

class SCUStreamEditor;
namespace StudyDoc {
class XmlStudy;
}

// One window of a file's bytes, read into memory of its own rather than
// mapped: another program that cuts the file while it is sent then makes the
// next window's read fail (EIO), where a mapped page past the new end would
// end this process with SIGBUS as the association copies it. The memory is
// kept for the next window, so a send holds one window at most; it is not
// cleared before it is read into, and a thread keeps it (up to 8 MiB) for
// its next send, whose windows then land in pages already touched.
class DICOMKIT_EXPORT DicomFileWindow {
 public:
  DicomFileWindow() = default;
  ~DicomFileWindow();
  DicomFileWindow(const DicomFileWindow&) = delete;
  DicomFileWindow& operator=(const DicomFileWindow&) = delete;
  // Reads `length` bytes at `offset`; false (errno) unless all are there.
  bool Read(int fd, uint64_t offset, size_t length);
  void Clear() { length_ = 0; }
  bool Holds() const { return length_ != 0; }
  uint8_t* Data() { return length_ ? bytes_.get() : nullptr; }
  const uint8_t* Data() const { return length_ ? bytes_.get() : nullptr; }
  size_t Length() const { return length_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

// A Part-10 file taken one window at a time (never past its end). The
// file's length, modification time and inode change time are taken when it
// is opened, and each window read is recorded in the record of this
// descriptor alone: once a time moved, a window is refused unless every
// byte read through it so far still reads the same (MC_Held_File_Read), so
// a file rewritten while it is sent never goes out as a mix of two files,
// whatever other sends open meanwhile, and one an ordinary tool only
// touched (chmod, ln, setfattr) still goes out. The record ends when a
// SendPart10File's windows go (MC_Held_File_Closed), or when the windows
// are given another file.
struct DicomFileWindows {
  Platform::FileDescriptor fd;
  DicomFileWindow window;
  uint64_t size = 0;
  // The last data and inode changes at open (Platform::FileLengthAndModified).
  int64_t modified = 0;
  int64_t changed = 0;
  uint64_t heldOffset = 0;  // the file offset of the window held now
  uint64_t nextOffset = 0;  // where the reader's next window starts
  uint64_t windowSize = uint64_t{64} << 10;  // DICOMSCU::kReadWindow
};

class DICOMKIT_EXPORT DICOMSCU {
 public:
  // The window a file is read in when no other is set: 64 KiB, so that
  // each window's bytes are still in the processor's nearest caches when
  // they are copied onto the association. Windows of 30 MiB went out to
  // memory and back between the read and the send (the send cost a fifth
  // more than storescu's); windows of 1 MiB still cost more than these.
  static constexpr uint64_t kReadWindow = uint64_t{64} << 10;
  // The mapping window of the toolkit's words (30 MiB), kept for callers
  // that size by it; the send reads in kReadWindow.
  static constexpr uint64_t kMappingWindow = 31457280;
  // The window of this thread's later sends (0: kReadWindow); for tests
  // that hold windows of every size against the whole file.
  static void SetWindowForThisThread(uint64_t bytes);
  // Name under which DICOM files held in memory are built.
  static const char* const kMemoryStreamName;  // "SendingDicomFromMemory"

  // Opens an association with up to `retries` further attempts, pausing
  // `retrySeconds` before each. 0, or -1.
  static int OpenAssociation(int applicationId, const char* host, int port, const char* remoteAE,
                             const char* serviceListName, int& associationId, int retries, int retrySeconds);
  // The same for a caller that names the SOP classes it will send: a list
  // whose services need more presentation contexts than one request holds
  // (128) proposes the services of those classes first, then its
  // Verification service, then the others as far as they fit
  // (MC_Open_Association_For_Classes). Any class of a list can so be sent.
  static int OpenAssociation(int applicationId, const char* host, int port, const char* remoteAE,
                             const char* serviceListName, const std::vector<std::string>& sopClasses,
                             int& associationId, int retries, int retrySeconds);
  // Releases the association (aborted when the release fails). 0, or -1.
  static int CloseAssociation(int associationId);
  // 0 when a C-ECHO-RSP comes back (whatever its status), else -1.
  static int PingDicomServer(int associationId);
  // A modality-worklist C-FIND with Patient's Name "CALPENO" as the only key:
  // 0 when the first response is success or pending, else -1. A pending
  // search is cancelled and its responses read to the final one, so the
  // association is ready for its next request; an association left out of
  // step (no final response within the wait) is aborted, -1.
  static int PingModalityWorkList(int associationId);
  // The wait of the worklist probe for each response, in seconds (30 unless set).
  static void SetWorkListTimeout(int seconds);
  static int GetWorkListTimeout();

  // "defaultServiceList" for the uncompressed syntaxes (100-103), else
  // "Dovrell_" followed by the syntax's UID. The library defines only the
  // first; the host defines a "Dovrell_<uid>" list for each compressed or
  // deflated syntax it sends in, through dicomkit::InitSOPServiceList: a
  // syntax list holding that syntax (and the uncompressed ones, for peers
  // that refuse it) and a service per storage class naming it. Lists of
  // several syntaxes may reuse one service name: each keeps the syntax list
  // its services had when it was made. A file whose list is missing is not
  // sent, and the log names the list.
  static void getServiceList(int transferSyntax, std::string& name);

  // Builds a sendable message from the file `name` (buffer null) or from the
  // DICOM file of `length` bytes at `buffer`: the message id goes into
  // `message`, the syntax the data set is in into `transferSyntax` (explicit
  // VR little endian, after a warning, when the file names none). The editor,
  // if any, changes the message last.
  static int ConstructDicomMessage(const char* name, int applicationId, int associationId, const void* buffer,
                                   size_t length, SCUStreamEditor* editor, DICOM::MessageClose& message,
                                   int& transferSyntax);
  // ---- sending a Part-10 file read in windows ----
  // Opens `file` and reads its first window; its size in `size`. False
  // (logged) when the size cannot be had or nothing can be read (an empty file).
  static bool mapDicomFile(const char* file, DicomFileWindows& mapping, uint64_t& size);
  // The reader through which the toolkit parses a file read in windows
  // (userInfo: the DicomFileWindows): the first call hands the window read,
  // each later one reads the next window in its place. 4011 when a window
  // cannot be read, or the file changed since it was opened.
  static MC_STATUS ReadMemMapCallback(char* fileName, void* userInfo, int* dataSize, void** dataBuffer, int isFirst,
                                      int* isLast);
  // Moves the reader past bytes the parse skips (the pixel value), so that
  // they are read once, when they are sent.
  static MC_STATUS SkipMemMapCallback(void* userInfo, uint64_t bytes, uint64_t* skipped);
  // Builds a sendable message from a Part-10 file read in windows: parsed
  // with the OB and OW values skipped, the top-level pixel element's place
  // recorded in `state` and its offset in `pixelOffset`; a native pixel value
  // is then taken from the file window by window when the message is sent,
  // its length the element's own. Everything else, before or after it, goes
  // out as parsed. A deflated or encapsulated file, or one whose pixel value
  // was read with the rest, goes out as parsed, and no pixel offset or size
  // is reported for the first two.
  static int ConstructDicomMessageFromMemMap(dicomkit::StreamState& state, const char* file, int applicationId,
                                             int associationId, DicomFileWindows& mapping, uint64_t size,
                                             SCUStreamEditor* editor, DICOM::MessageClose& message, long& pixelOffset,
                                             int& transferSyntax);
  // The pixel element's offset (when not known yet), the pixel length, the
  // length of the attributes after the pixel data and the pixel element's
  // length, into `state`.
  static int setPixelOffsetAndSize(dicomkit::StreamState& state, int applicationId, const char* file, int fileId,
                                   DicomFileWindows& mapping, uint64_t size, long& pixelOffset);
  // The file offset of the first attribute at or above (7FE0,000F), the
  // file parsed again from its start in the send's windows (`file` names
  // it in the log only); the file's size when there is none.
  static int getTinyImageOffset(int applicationId, const char* file, DicomFileWindows& mapping, long& offset);
  // The bytes the attributes after the pixel data take in the file's syntax
  // (recorded in the state; the send takes the pixel element's own length).
  static int getTagsAfterPixelDataStreamLength(int fileId, uint64_t& length);
  // Sends a message built from a file read in windows (`length` bytes) and
  // reads its response.
  static int SendDicomMessage(dicomkit::StreamState& state, int associationId, int messageId,
                              DicomFileWindows& mapping, uint64_t length, long pixelOffset, unsigned& dimseStatus);
  // The same with the windows by pointer and the address of the bytes they
  // hold, the form of the toolkit's words: with windows, the send above
  // (which takes its bytes from them); without, the pixel pointer is
  // `address` plus the value's offset and every piece asked for is refused
  // ("pixeldatamapping not valid"), so that only a message without pixel
  // bytes goes out.
  static int SendDicomMessage(dicomkit::StreamState& state, int associationId, int messageId,
                              DicomFileWindows* mapping, const unsigned char* address, uint64_t length,
                              long pixelOffset, unsigned& dimseStatus);
  // The pixel-data call-back's answers while a message goes out: the length
  // (type 301) and the next piece (type 300). 1, or 4011 (logged); a piece
  // asked for while no file's windows are being sent is refused.
  static MC_STATUS RequestForDataLength(dicomkit::StreamState& state, unsigned long& length);
  static MC_STATUS RequestForData(dicomkit::StreamState& state, unsigned long& size, void*& data, int& isLast);

  // Sends a built message on the association and reads its response: 1 when
  // the DIMSE status is 0; else 4011 (or the toolkit's status) with the
  // response's status, if one came, in `dimseStatus`. The response is awaited
  // for the toolkit's INACTIVITY_TIMEOUT; when none came by then, the result
  // is 4081 and the association is aborted. Private element 05 of
  // the library's block (group 0073, "CALPENO") names another command to
  // send instead of C-STORE-RQ; the block then does not travel.
  static int SendDicomMessage(int associationId, int messageId, unsigned& dimseStatus);
  static int SendMessageStream(int messageId, int associationId, unsigned& dimseStatus);

  // Opens its own association (service list from the file's syntax, the
  // file's SOP class asked for first), sends the file and closes the
  // association.
  static int SendPart10File(const char* host, int port, const char* remoteAE, int applicationId, const char* file,
                            unsigned& dimseStatus, SCUStreamEditor* editor, int retries, int retrySeconds);
  // Sends the file on an open association.
  static int SendPart10File(int associationId, int applicationId, const char* file, unsigned& dimseStatus,
                            SCUStreamEditor* editor);
  // A data set stored without the Part-10 header (implicit VR little endian).
  static int SendNonPart10File(int associationId, int applicationId, const char* file, unsigned& dimseStatus,
                               SCUStreamEditor* editor);
  // A DICOM file held in memory.
  static int SendDicomMemStream(int applicationId, int associationId, const void* buffer, size_t length,
                                unsigned& dimseStatus, SCUStreamEditor* editor);

  // The syntax private element 06 records as the one the file was received in.
  static int GetOriginalTransferSyntax(int applicationId, const char* file, int& transferSyntax);
  // Writes `output`: the file restored to the syntax element 06 records,
  // when that is RLE Lossless and differs from `currentSyntax`; 1. Any other
  // original syntax gives 4011 and writes nothing; on a failure no output
  // is left (an output file that was there before stays as it was).
  static int ConverToOriginalTransferSyntax(int applicationId, const char* file, int currentSyntax,
                                            const char* output, int& originalSyntax);

  // ---- Part-10 files from stored studies ----
  // A stored header is the length-prefixed zlib buffer that a coded image
  // keeps of its original DICOM file up to the pixel data.
  //
  // Opens the stored header as a file object ("In memory file", into
  // `fileId`, the caller frees it) with private element 06 set to the
  // header's transfer syntax, and the header's syntax in `transferSyntax`.
  // A header cut two bytes short is opened a second time with two zero bytes
  // appended. A study whose pixel padding value is "0" loses (0028,0120) and
  // (0028,0121). No stored header: 4011.
  static int buildPart10DICOMHeader(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                                    uint32_t length, int& fileId, int& transferSyntax, std::string& errorText);
  // The file bytes up to and including the pixel-data element header, with
  // the study's values written over the stored header's.
  static int createPart10DICOMHeader(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                                     uint32_t length, std::vector<unsigned char>& bytes, std::string& errorText);
  // A whole Part-10 file into memory or onto `fd`: preamble, meta group and
  // the attributes before the pixel data, then the pixel-data element of
  // `pixels` (padded to an even length), then the attributes that follow
  // the pixel data. Without pixels the file ends with the attributes. The
  // pixel bytes must be the image's size in the output syntax (its
  // attributes' size for a native syntax), else 4011. Disk and memory write
  // failures give 4078 with "Unable to write file to the disk".
  // Byte order: the output syntax is the study's Transfer Syntax UID
  // (0002,0010), explicit VR little endian when it names none, and the pixel
  // bytes are written as they are given: they must already be in that
  // syntax's byte order (samples of 16 bits or more little-endian unless the
  // study names explicit VR big endian). Nothing here can tell the order of
  // the bytes, so big-endian bytes given without a big-endian syntax are
  // written, with success, as a little-endian file of wrong values.
  static int writePart10File(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                             uint32_t length, const void* pixels, size_t pixelLength,
                             std::vector<unsigned char>& bytes, std::string& errorText, bool removePrivate);
  static int writePart10File(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* storedHeader,
                             uint32_t length, const void* pixels, size_t pixelLength, std::string& errorText,
                             bool removePrivate);
  // The state of a multi-frame file between its writing calls (kept by the caller).
  typedef dicomkit::MFHeader MFHeader;
  // Writes the file up to the pixel data and its first frame onto `fd`
  // (opened for reading and writing). The series UID is cut at its first
  // '-', (0008,0018) takes a non-empty (0002,0003). An encapsulated frame is
  // given as its items; a native frame that starts inside a byte is given
  // with its bits in place in its first byte. The attributes after the
  // pixel data are written after the last frame by the writers themselves,
  // so `hasTrailing` is always false.
  static int writeMFPart10FileFirstFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, MFHeader& state,
                                         const void* storedHeader, uint32_t length, const void* frame,
                                         size_t frameLength, std::string& errorText, bool& hasTrailing,
                                         bool removePrivate);
  // The next frame; frames beyond (0028,0008), or before the first, give 4078.
  // A native frame must hold the bytes its bits span (one more on the last
  // frame when that is the pad of an odd value), else 4011.
  static int writeMFPart10FileInsertFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* frame,
                                          size_t frameLength, MFHeader& state, std::string& errorText);

  // ---- the same from coded image components ----
  // A component (`length` bytes at `component`) carries the stored header in
  // its tagged block 1 and the image's coefficients; its pixels are rebuilt
  // in the output syntax by the inverters with `decoder`, shared with the
  // caller. The inverters may turn an encapsulated output syntax into
  // explicit VR little endian (decoded pixels) and say so in the study's
  // (0002,0010), which the file then names. Components before 2.0 are
  // refused with "Cannot convert 1.X Data to DICOM" (4011), as are pixels the
  // inverters cannot rebuild. A component without coefficients (rows or
  // columns 0) gives a file without pixel data.
  //
  // Single frame only: a study whose (0028,0008) counts more than one frame
  // is refused (4011), since one inverted frame would sit under attributes
  // announcing more.
  static int writePart10File(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* component,
                             uint32_t length, std::string& errorText, bool removePrivate,
                             const SharedDynamicDecodeMgr& decoder);
  // The first frame from its component; the number of frames must be in the
  // study's (0028,0008) (4078 without it).
  static int writeMFPart10FileFirstFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, MFHeader& state,
                                         const void* component, uint32_t length, std::string& errorText,
                                         bool& hasTrailing, bool removePrivate, const SharedDynamicDecodeMgr& decoder);
  // The next frame from its component.
  static int writeMFPart10FileInsertFrame(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                          const void* codedFrame, uint32_t length, MFHeader& state,
                                          std::string& errorText, const SharedDynamicDecodeMgr& decoder);

  // Appends the attributes that follow the pixel data in the stored header
  // (of a component's block 1, or given) to the end of `fd`, in the study's
  // output syntax; 1 with nothing written when there are none. The writers
  // above place them themselves, so this serves files written otherwise.
  static int writeTagsAfterPixelData(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* component,
                                     uint32_t length, std::string& errorText);
  static int writeTagsAfterPixelDataUsingCompressedHeader(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                                          const void* storedHeader, uint32_t length,
                                                          std::string& errorText);
  // The bytes of a file that follow its pixel-data element, the element
  // starting at `pixelOffset` with a value of `pixelLength` bytes (0: the
  // element is not there and everything from the offset counts). The element
  // header is 12 bytes in explicit VR syntaxes and 8 in implicit VR ones; 0
  // when the parts exceed the file.
  static uint64_t getTagsAfterPixelDataSize(uint64_t fileSize, uint64_t pixelOffset, uint32_t pixelLength,
                                            int transferSyntax = EXPLICIT_LITTLE_ENDIAN);
  // Writes the original header kept in tagged block 1 of a coded image
  // component (`length` bytes at `codedImageHeader`) onto `fd` as a file
  // and adds its attributes to the study (dicomkit::ConvertDcmMsgToStudy,
  // whose status is returned). No block 1 (components before 2.0): 4011.
  static int WriteOriginalDicomTagsToFile(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                          const void* codedImageHeader, uint32_t length);
  // Deletes every attribute of an odd group (the library's private block too).
  static int removePrivateTags(int objectId);
  static int deleteSingleAttribute(int objectId, unsigned long tag);
};
