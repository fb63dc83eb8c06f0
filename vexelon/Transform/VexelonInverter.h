// Inverters: DICOM pixel data rebuilt from coded images.
//
// An inverter decodes a coded image component with the codec, lets the
// image's modality processor undo what was done to the values before coding,
// writes the DICOM pixel bytes with the writer of the photometric
// interpretation and, for encapsulated transfer syntaxes, wraps kept JPEG and
// JPEG 2000 streams in DICOM items (PS3.5 encapsulation: items {FFFE,E000,
// u32 length} with even lengths, the sequence ended by {FFFE,E0DD, 0}).
//
// VexelonInverter rebuilds a single-frame Pixel Data field in one Execute.
// VexelonMultiFrameInverter rebuilds a multi-frame field one frame per call
// into a buffer the caller provides, each frame from its own component, and
// keeps the Basic Offset Table of an encapsulated field. The DICOM library is
// the caller; it may pass decoder managers that several inverters share (one
// at a time: a shared decoder's result lives in its own buffer until its next
// decode). Where the transfer syntax cannot carry what was decoded (wavelet
// data under a lossless encapsulated syntax), the inverters change it to
// explicit VR little endian and say so in the study document's (0002,0010).
//
// Failures are logged with the class and routine; Execute answers 0 and
// DecodeDICOMPixelFieldData -1, and nothing is handed out. One thread at a
// time per inverter.
#pragma once

#include <ace/Thread_Mutex.h>

#include <cstdint>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/TransferSyntax.h"
#include "vexelon/VexelonExport.h"

class DecodeMgr;
class DynamicDecodeMgr;
class StaticDecodeMgr;
class MonoModalityProcessor;
namespace StudyDoc {
class XmlStudy;
}

typedef Calpeno::SmartPtr<DynamicDecodeMgr, Calpeno::BasicDelete<DynamicDecodeMgr>, ACE_Thread_Mutex>
    SharedDynamicDecodeMgr;
typedef Calpeno::SmartPtr<StaticDecodeMgr, Calpeno::BasicDelete<StaticDecodeMgr>, ACE_Thread_Mutex>
    SharedStaticDecodeMgr;

class VEXELON_EXPORT VexelonInverter {
 public:
  // The coded component (header first; not owned, must outlive Execute),
  // the image's study document and the caller's transfer syntax, which
  // Execute may change. Without shared decoders the inverter makes its own.
  VexelonInverter(const uint8_t* codedData, uint32_t length, StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax);
  VexelonInverter(const uint8_t* codedData, uint32_t length, StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax,
                  const SharedDynamicDecodeMgr& dynamicDecoder);
  VexelonInverter(const uint8_t* codedData, uint32_t length, StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax,
                  const SharedDynamicDecodeMgr& dynamicDecoder, const SharedStaticDecodeMgr& staticDecoder);
  // Takes the result over from the source.
  VexelonInverter(VexelonInverter& source);
  VexelonInverter& operator=(const VexelonInverter&) = delete;
  ~VexelonInverter();

  // Rebuilds the Pixel Data field: 1 when done, 0 otherwise.
  int Execute();
  // The rebuilt field; outputs untouched until Execute has succeeded. The
  // bytes stay owned by the inverter, or by the shared decoder that made
  // them (valid until its next decode).
  void DICOMPixelFieldData(const uint8_t*& data, uint32_t& length) const;

  // Prepares the study document of an older component for inversion: High
  // Bit set to Bits Stored - 1; pixel padding erased; for components older
  // than 3.0 with compand levels c > 0, Window Center and Width shifted right
  // by c. 1 when the document changed in a way that matters, else 0.
  int CheckTags();

 private:
  const uint8_t* data_;
  uint32_t length_;
  StudyDoc::XmlStudy& study_;
  TRANSFER_SYNTAX& syntax_;
  SharedDynamicDecodeMgr dynamicDecoder_;
  SharedStaticDecodeMgr staticDecoder_;
  CommonCodecMgr::ByteArray ownedResult_;
  const uint8_t* result_;
  uint32_t resultLength_;
  bool done_;
};

class VEXELON_EXPORT VexelonMultiFrameInverter {
 public:
  // The image's study document and the caller's transfer syntax. Reads
  // Number of Frames, Rows, Columns, Bits Allocated and Photometric
  // Interpretation. A lossless encapsulated syntax whose stream was not kept
  // (no (0007,0022)) is changed to explicit VR little endian at once, since
  // the frames will be decoded pixels.
  VexelonMultiFrameInverter(StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax);
  VexelonMultiFrameInverter(StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax,
                            const SharedDynamicDecodeMgr& dynamicDecoder);
  VexelonMultiFrameInverter(StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax,
                            const SharedDynamicDecodeMgr& dynamicDecoder, const SharedStaticDecodeMgr& staticDecoder);
  // Takes the offset table over from the source.
  VexelonMultiFrameInverter(VexelonMultiFrameInverter& source);
  VexelonMultiFrameInverter& operator=(const VexelonMultiFrameInverter&) = delete;
  ~VexelonMultiFrameInverter();

  // The coded component of the next frame (not owned).
  void SetDataBuffer(const uint8_t* codedData, uint32_t length);
  // The output area; ready when it holds at least one frame.
  void SetInversionBuffer(uint8_t* buffer, uint32_t length);
  void SetFrameNumber(int frame) { frameNumber_ = frame; }
  void SetRemainingFrames(int frames) { framesLeft_ = frames; }

  // Bytes of one native frame (even); 0 when the image's attributes are
  // missing or describe a field larger than 4 GiB.
  uint32_t DICOMPixelFieldFrameSizeInBytes() const { return frameSize_; }
  // The buffer the whole field needs: frames x frame size, plus the items
  // and offset table when encapsulated.
  uint32_t RequiredTotalBufferSizeForInversion() const { return totalSize_; }
  // The offset table's size (its item header included); 0 when native.
  uint32_t PixelDataHeaderSize() const { return offsetTableSize_; }

  // The offset table and its size; with take the caller owns it afterwards
  // (delete[]). True when no frame is left.
  bool DICOMPixelFieldHeader(const uint8_t*& header, uint32_t& length, bool take);
  // Decodes the frame of SetDataBuffer into the buffer; `written` is the
  // field's length so far. Answers the frames left, or -1 (nothing written,
  // nothing counted).
  int DecodeDICOMPixelFieldData(uint32_t& written);

 private:
  void Initialize();

  StudyDoc::XmlStudy& study_;
  TRANSFER_SYNTAX& syntax_;
  SharedDynamicDecodeMgr dynamicDecoder_;
  SharedStaticDecodeMgr staticDecoder_;
  int framesLeft_;
  uint32_t frames_;
  bool encapsulated_;
  const uint8_t* frameData_;
  uint32_t frameLength_;
  CommonCodecMgr::ByteArray offsetTable_;
  uint32_t offsetTableSize_;
  int frameNumber_;
  uint8_t* bufferStart_;
  uint8_t* writePosition_;
  uint8_t* bufferEnd_;
  bool ready_;
  uint32_t rows_;
  uint32_t columns_;
  uint32_t bitsAllocated_;
  uint32_t frameSize_;
  uint32_t totalSize_;
  int firstFormat_;
};
