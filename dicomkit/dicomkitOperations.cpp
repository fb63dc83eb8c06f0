// The facade's client and Part-10 operations: each forwards to DICOMSCU.
#include "dicomkit/DICOMSCU.h"
#include "dicomkit/dicomkit.h"
#include "platform/FileAccess.h"

// Exposes the client calls and the Part-10 file building of DICOMSCU as members of the facade, so
// callers need only dicomkit. Strings arrive as ACE_CString or plain pointers and go on as
// pointers; results come back through the caller's reference arguments, and the implementation's
// return value is passed on unchanged. An association id filled in by OpenAssociation is what the
// ping, send and construct calls take, until CloseAssociation gets it. Nothing is stored here
// between calls: ids, descriptors, buffers and multi-frame state stay with the caller. Only the
// memory-map form decides something itself, turning down an empty mapping.
int dicomkit::OpenAssociation(int applicationId, const ACE_CString& host, int port, const ACE_CString& remoteAE,
                              const ACE_CString& serviceListName, int& associationId, int retries,
                              int retrySeconds) const {
  return DICOMSCU::OpenAssociation(applicationId, host.c_str(), port, remoteAE.c_str(), serviceListName.c_str(),
                                   associationId, retries, retrySeconds);
}

// Takes the id by value, so the caller's variable still holds the old number afterwards and must
// not be used for another send.
int dicomkit::CloseAssociation(int associationId) const { return DICOMSCU::CloseAssociation(associationId); }

int dicomkit::PingDicomServer(int associationId) { return DICOMSCU::PingDicomServer(associationId); }

int dicomkit::PingModalityWorkList(int associationId) { return DICOMSCU::PingModalityWorkList(associationId); }

// This form names the peer by host, port and AE title, and no association id goes in or comes out,
// so the caller has none to close. Two results come back, the returned int and dimseStatus;
// neither is folded into the other here, so a caller has to look at both.
int dicomkit::SendPart10File(const ACE_CString& host, int port, const ACE_CString& remoteAE, int applicationId,
                             const char* file, unsigned& dimseStatus, SCUStreamEditor* editor, int retries,
                             int retrySeconds) {
  return DICOMSCU::SendPart10File(host.c_str(), port, remoteAE.c_str(), applicationId, file, dimseStatus, editor,
                                  retries, retrySeconds);
}

// Sends over an association the caller already opened, which lets several files share one. The
// association id comes before the application id; both are int, so swapped arguments would still
// compile.
int dicomkit::SendPart10File(int associationId, int applicationId, const char* file, unsigned& dimseStatus,
                             SCUStreamEditor* editor) {
  return DICOMSCU::SendPart10File(associationId, applicationId, file, dimseStatus, editor);
}

int dicomkit::SendNonPart10File(int associationId, int applicationId, const char* file, unsigned& dimseStatus,
                                SCUStreamEditor* editor) {
  return DICOMSCU::SendNonPart10File(associationId, applicationId, file, dimseStatus, editor);
}

// The ids stand in the opposite order to the two file forms above: application first, then
// association. The compiler cannot catch a mix-up, so check the order when changing a call from a
// file to a buffer.
int dicomkit::SendDicomMemStream(int applicationId, int associationId, const void* buffer, size_t length,
                                 unsigned& dimseStatus, SCUStreamEditor* editor) {
  return DICOMSCU::SendDicomMemStream(applicationId, associationId, buffer, length, dimseStatus, editor);
}

// Sends a message that already exists under messageId. There is no editor argument as in the other
// send calls; an editor is given to the construct calls instead.
int dicomkit::SendDicomMessage(int associationId, int messageId, unsigned& dimseStatus) {
  return DICOMSCU::SendDicomMessage(associationId, messageId, dimseStatus);
}

// Builds a message without sending it. The message and its transfer syntax come back through the
// last two arguments, and the return value is only the status. The buffer is handed on as a bare
// pointer and length, so it has to stay valid at least during the call.
int dicomkit::ConstructDicomMessage(const char* name, int applicationId, int associationId, const void* buffer,
                                    size_t length, SCUStreamEditor* editor, DICOM::MessageClose& message,
                                    int& transferSyntax) {
  return DICOMSCU::ConstructDicomMessage(name, applicationId, associationId, buffer, length, editor, message,
                                         transferSyntax);
}

// Same construction as from a buffer, with the bytes taken from a file mapping. An unmapped or
// zero-length mapping returns MC_NULL_POINTER_PARM before the implementation is reached, and then
// message and transferSyntax keep the values the caller gave them.
int dicomkit::ConstructDicomMessageFromMemMap(const char* name, int applicationId, int associationId,
                                              const Platform::FileMapping& mapping, SCUStreamEditor* editor,
                                              DICOM::MessageClose& message, int& transferSyntax) {
  // Without bytes the implementation would open `name` as a file instead.
  if (!mapping.IsMapped() || mapping.Length() == 0) return MC_NULL_POINTER_PARM;
  // From here on there is at least one byte, so the buffer is used and `name` is not opened. The
  // mapping is only borrowed and has to stay mapped during the call.
  return DICOMSCU::ConstructDicomMessage(name, applicationId, associationId, mapping.Data(), mapping.Length(), editor,
                                         message, transferSyntax);
}

int dicomkit::GetOriginalTransferSyntax(int applicationId, const char* file, int& transferSyntax) {
  return DICOMSCU::GetOriginalTransferSyntax(applicationId, file, transferSyntax);
}

// Input and output are separate paths, and currentSyntax is given by value while originalSyntax is
// filled in for the caller. The two are neighbouring int values in meaning, so keep them apart at
// the call.
int dicomkit::ConverToOriginalTransferSyntax(int applicationId, const char* file, int currentSyntax,
                                             const char* output, int& originalSyntax) {
  return DICOMSCU::ConverToOriginalTransferSyntax(applicationId, file, currentSyntax, output, originalSyntax);
}

// Takes no pixel arguments, unlike writePart10File, and puts its result into `bytes`. The study is
// passed as a non-const reference, so do not count on it being unchanged afterwards.
int dicomkit::createPart10DICOMHeader(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                                      uint32_t length, std::vector<unsigned char>& bytes, std::string& errorText) {
  return DICOMSCU::createPart10DICOMHeader(applicationId, study, storedHeader, length, bytes, errorText);
}

// Memory form: the file ends up in `bytes`. The fuzz harness holds the implementation to a rule
// callers can use: status 1 comes with at least 132 bytes and "DICM" at offset 128, and another
// status comes with `bytes` empty. It also passes null pixels with length 0, so a header alone is
// accepted input.
int dicomkit::writePart10File(int applicationId, StudyDoc::XmlStudy& study, const void* storedHeader,
                              uint32_t length, const void* pixels, size_t pixelLength,
                              std::vector<unsigned char>& bytes, std::string& errorText, bool removePrivate) {
  return DICOMSCU::writePart10File(applicationId, study, storedHeader, length, pixels, pixelLength, bytes, errorText,
                                   removePrivate);
}

// Descriptor form: the output goes to `fd`, which the caller opens and closes; the fuzz harness
// opens it for reading and writing and closes it after the call.
int dicomkit::writePart10File(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* storedHeader,
                              uint32_t length, const void* pixels, size_t pixelLength, std::string& errorText,
                              bool removePrivate) {
  return DICOMSCU::writePart10File(applicationId, fd, study, storedHeader, length, pixels, pixelLength, errorText,
                                   removePrivate);
}

// Chosen by the decoder argument: it gets one component buffer instead of a stored header plus
// separate pixels. Its length is 32-bit, so a larger size_t would be cut at the call.
int dicomkit::writePart10File(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* component,
                              uint32_t length, std::string& errorText, bool removePrivate,
                              const SharedDynamicDecodeMgr& decoder) {
  return DICOMSCU::writePart10File(applicationId, fd, study, component, length, errorText, removePrivate, decoder);
}

// Starts a multi-frame file from a stored header and a separate first frame. `state` is passed by
// reference here and again to writeMFPart10FileInsertFrame, so keep one MFHeader per output file
// and hand the same object to the later calls.
int dicomkit::writeMFPart10FileFirstFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, MFHeader& state,
                                          const void* storedHeader, uint32_t length, const void* frame,
                                          size_t frameLength, std::string& errorText, bool& hasTrailing,
                                          bool removePrivate) {
  return DICOMSCU::writeMFPart10FileFirstFrame(applicationId, fd, study, state, storedHeader, length, frame,
                                               frameLength, errorText, hasTrailing, removePrivate);
}

// As above, but header and frame come in one component together with a decoder. hasTrailing is
// filled in for the caller in both forms.
int dicomkit::writeMFPart10FileFirstFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, MFHeader& state,
                                          const void* component, uint32_t length, std::string& errorText,
                                          bool& hasTrailing, bool removePrivate,
                                          const SharedDynamicDecodeMgr& decoder) {
  return DICOMSCU::writeMFPart10FileFirstFrame(applicationId, fd, study, state, component, length, errorText,
                                               hasTrailing, removePrivate, decoder);
}

int dicomkit::writeMFPart10FileInsertFrame(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* frame,
                                           size_t frameLength, MFHeader& state, std::string& errorText) {
  return DICOMSCU::writeMFPart10FileInsertFrame(applicationId, fd, study, frame, frameLength, state, errorText);
}

// The coded form differs from the one above by its 32-bit length and the decoder; `fd` and `state`
// must be those used for the first frame.
int dicomkit::writeMFPart10FileInsertFrame(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                           const void* codedFrame, uint32_t length, MFHeader& state,
                                           std::string& errorText, const SharedDynamicDecodeMgr& decoder) {
  return DICOMSCU::writeMFPart10FileInsertFrame(applicationId, fd, study, codedFrame, length, state, errorText,
                                                decoder);
}

int dicomkit::writeTagsAfterPixelData(int applicationId, int fd, StudyDoc::XmlStudy& study, const void* component,
                                      uint32_t length, std::string& errorText) {
  return DICOMSCU::writeTagsAfterPixelData(applicationId, fd, study, component, length, errorText);
}

// Has the same parameter types as writeTagsAfterPixelData, which takes a component instead of a
// stored header. The compiler cannot tell the buffers apart, so the function name has to match the
// buffer.
int dicomkit::writeTagsAfterPixelDataUsingCompressedHeader(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                                           const void* storedHeader, uint32_t length,
                                                           std::string& errorText) {
  return DICOMSCU::writeTagsAfterPixelDataUsingCompressedHeader(applicationId, fd, study, storedHeader, length,
                                                                errorText);
}

// There is no errorText here, so the returned status is the only report of a failure.
int dicomkit::WriteOriginalDicomTagsToFile(int applicationId, int fd, StudyDoc::XmlStudy& study,
                                           const void* codedImageHeader, uint32_t length) {
  return DICOMSCU::WriteOriginalDicomTagsToFile(applicationId, fd, study, codedImageHeader, length);
}

// Returns a 64-bit size and not a status, so it must not be checked like the int results of the
// other calls. File size and pixel offset are 64-bit too, while pixelLength is limited to 32 bits.
uint64_t dicomkit::getTagsAfterPixelDataSize(uint64_t fileSize, uint64_t pixelOffset, uint32_t pixelLength,
                                             int transferSyntax) {
  return DICOMSCU::getTagsAfterPixelDataSize(fileSize, pixelOffset, pixelLength, transferSyntax);
}
