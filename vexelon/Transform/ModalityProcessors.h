// Modality processors: what happens to a monochrome image's values before
// it is wavelet-coded, and how that is undone after decoding.
//
// Before coding (PreProcess, on the encoder manager's canonical image that a
// DICOM reader filled) the stored bits are moved to the bottom of each value,
// a modality LUT is applied (its inversion map handed to the encoder), pixel
// padding is remapped to one target value (the padding attributes are
// rewritten to it) and the smallest and largest values are noted in the
// study document as (0007,0011) and (0007,0010). After decoding
// (InitForInversion, then InvertPreProcess, on the decoder manager) the
// processor undoes what the codec recorded about the coded values (remapped
// extrema, shifted-out low bits, clipped values) and the modality LUT, so the
// values match the study document's attributes as they stand after coding.
//
// A processor serves one image and is chosen by SOP Class UID and
// photometric interpretation through ModalityProcessorFactory (one table for
// single-frame, one for multi-frame images). Colour and ultrasound images get
// processors that change nothing. The study document is held by reference,
// the encoder and decoder managers are not owned. Operations return 1 for
// success and -1 for failure; problems are logged with the class and routine.
// One thread at a time.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/VexelonDICOMLUT.h"
#include "vexelon/VexelonExport.h"

class EncodeMgr;
class DecodeMgr;
namespace StudyDoc {
class XmlStudy;
}

class VEXELON_EXPORT ModalityProcessor {
 public:
  explicit ModalityProcessor(StudyDoc::XmlStudy& study);
  ModalityProcessor(ModalityProcessor& source);
  ModalityProcessor& operator=(const ModalityProcessor&) = delete;
  virtual ~ModalityProcessor();

  // Forward: normalises the encoder manager's image before coding.
  virtual int PreProcess() = 0;
  // Inverse set-up: takes over what the decoder recorded about the coding.
  virtual int InitForInversion() = 0;
  // Inverse: undoes PreProcess on the decoder manager's image.
  virtual int InvertPreProcess() = 0;
  // Reads what the processor needs from the study document; false when the
  // image cannot be processed (the factories then give no processor).
  virtual bool Initialize();

  void SetEM(EncodeMgr* encoder) { encoder_ = encoder; }
  void SetDM(DecodeMgr* decoder) { decoder_ = decoder; }

 protected:
  EncodeMgr* encoder_;
  DecodeMgr* decoder_;
  StudyDoc::XmlStudy& study_;
};

class VEXELON_EXPORT MonoModalityProcessor : public ModalityProcessor {
 public:
  explicit MonoModalityProcessor(StudyDoc::XmlStudy& study);
  // Takes the restoration records and the LUT over from the source.
  MonoModalityProcessor(MonoModalityProcessor& source);
  ~MonoModalityProcessor() override;

  int InitForInversion() override;
  // Reads Bits Stored, High Bit, Pixel Representation (1 <= Bits Stored <=
  // 16 and Bits Stored - 1 <= High Bit <= 15, else false), Photometric
  // Interpretation, the pixel padding and the Modality LUT Sequence.
  bool Initialize() override;

  // Applies the LUT to the encoder's image, sets Pixel Representation to 0
  // and hands the inversion map with the data extrema to the encoder.
  int ApplyModalityLUT();
  // Maps the decoder's values back through the LUT (which must hold the
  // recorded map and extrema, and have run InvertLUT).
  int InvertModalityLUT();
  void IgnoreModalityLUT() { ignoreLUT_ = true; }
  bool ModalityLUTIgnored() const { return ignoreLUT_; }
  // The LUT (owned by the processor), or null when the image has none.
  VexelonDICOMLUT* GetModalityLUT() const { return lut_.get(); }
  // Smallest and largest value of the encoder's image.
  void FindExtrema(int32_t& minimum, int32_t& maximum) const;
  // (0007,0010) = maximum, (0007,0011) = minimum.
  void SetMinMaxSORTags(int32_t minimum, int32_t maximum);
  // Moves the stored bits to the bottom of every value when High Bit is not
  // Bits Stored - 1, and sets High Bit to Bits Stored - 1.
  void CheckValuePlacement();
  // Gives decoded values that the coder remapped their former value.
  void RestoreRemappedExtrema();
  // Puts back shifted-out low bits (then erases Window Center and Width), or
  // else the clipped values.
  void InvertDynamicRangeAdjustments();
  void CheckForRemappableExtrema() {}  // nothing to do: the coder records what it remaps (RestoreRemappedExtrema)

 protected:
  // How the pixel padding is remapped: whether, to what, and whether values
  // compare as signed or unsigned.
  struct PaddingPlan {
    bool remap;
    int64_t target;
    bool signedComparisons;
  };
  struct Image {
    int32_t* values;
    int rows;
    int columns;
    int stride;
  };

  // The forward steps with the subclass's error text and padding plan.
  int PreProcessMonochrome(const char* invalidFormatText);
  // The inverse steps with the subclass's error text.
  int InvertMonochrome(const char* invalidFormatText);
  virtual PaddingPlan PlanPadding() = 0;
  // Every value v within the padding range becomes the target; the padding
  // attributes are rewritten to it.
  void RemapPadding(int64_t target, bool signedComparisons);

  // The next n bits of the shifted-bits record, least significant first.
  // Bits beyond the record read as 0 (logged once).
  uint16_t GetBits(int n);
  // Restores the next clipped value; returns the entries left. Entries
  // outside the image are skipped and logged.
  int RestoreClippedValue();

  Image EncoderImage() const;
  Image DecoderImage() const;

  // Shifted-bits restoration.
  int32_t shiftCount_;
  uint32_t shiftedBytesLeft_;
  int bitPosition_;
  const uint8_t* shiftedCursor_;
  CommonCodecMgr::ByteArray shiftedBits_;
  bool shiftedBitsRanOut_;
  // Clipped-value restoration.
  int32_t clippedEntries_;
  uint32_t clippedBytes_;
  CommonCodecMgr::ByteArray clippedValues_;
  const uint8_t* clippedCursor_;

  ACE_CString photometricInterpretation_;
  uint32_t bitsStored_;
  uint32_t highBit_;
  uint32_t pixelRepresentation_;
  bool paddingPresent_;
  int32_t paddingValue_;
  int32_t paddingRangeLimit_;
  Calpeno::auto_ptr<VexelonDICOMLUT> lut_;
  bool ignoreLUT_;

 private:
  bool InitializePadding();
  bool InitializeModalityLUT();
  bool FormatIsMonochrome(CommonCodecMgr::ImageFormat format, const char* invalidFormatText) const;
};

class VEXELON_EXPORT GenericMONO_Processor : public MonoModalityProcessor {
 public:
  explicit GenericMONO_Processor(StudyDoc::XmlStudy& study);
  GenericMONO_Processor(GenericMONO_Processor& source);
  static Calpeno::auto_ptr<ModalityProcessor> Create(StudyDoc::XmlStudy& study);

  int PreProcess() override;
  int InvertPreProcess() override;

  // The padding target of a MONOCHROME1 image: a little above the largest
  // value below the padding range (see the source), else the padding value.
  int64_t DetermineMonochrome1Padding(int64_t start, bool signedComparisons) const;

 protected:
  PaddingPlan PlanPadding() override;
};

class VEXELON_EXPORT CT_Processor : public MonoModalityProcessor {
 public:
  explicit CT_Processor(StudyDoc::XmlStudy& study);
  CT_Processor(CT_Processor& source);
  static Calpeno::auto_ptr<ModalityProcessor> Create(StudyDoc::XmlStudy& study);

  int PreProcess() override;
  int InvertPreProcess() override;

 protected:
  PaddingPlan PlanPadding() override;
};

// X-ray angiography: the generic processor, whose modality LUT is never used.
class VEXELON_EXPORT XA_Processor : public GenericMONO_Processor {
 public:
  explicit XA_Processor(StudyDoc::XmlStudy& study);
  XA_Processor(XA_Processor& source);
  static Calpeno::auto_ptr<ModalityProcessor> Create(StudyDoc::XmlStudy& study);
  bool Initialize() override;
};

// Colour and ultrasound images: nothing to do in either direction.
class VEXELON_EXPORT GenericRGB_Processor : public ModalityProcessor {
 public:
  explicit GenericRGB_Processor(StudyDoc::XmlStudy& study);
  GenericRGB_Processor(GenericRGB_Processor& source);
  static Calpeno::auto_ptr<ModalityProcessor> Create(StudyDoc::XmlStudy& study);
  int PreProcess() override { return 1; }
  int InitForInversion() override { return 1; }
  int InvertPreProcess() override { return 1; }
};

class VEXELON_EXPORT US_Processor : public ModalityProcessor {
 public:
  explicit US_Processor(StudyDoc::XmlStudy& study);
  US_Processor(US_Processor& source);
  static Calpeno::auto_ptr<ModalityProcessor> Create(StudyDoc::XmlStudy& study);
  int PreProcess() override { return 1; }
  int InitForInversion() override { return 1; }
  int InvertPreProcess() override { return 1; }
};

class VEXELON_EXPORT US_MF_Processor : public ModalityProcessor {
 public:
  explicit US_MF_Processor(StudyDoc::XmlStudy& study);
  US_MF_Processor(US_MF_Processor& source);
  static Calpeno::auto_ptr<ModalityProcessor> Create(StudyDoc::XmlStudy& study);
  int PreProcess() override { return 1; }
  int InitForInversion() override { return 1; }
  int InvertPreProcess() override { return 1; }
};

// The lookup both factories share: a table keyed by SOP Class UID with a
// creator for colour and one for monochrome images (null: no processor).
class VEXELON_EXPORT GenericProcessorFactory {
 public:
  typedef Calpeno::auto_ptr<ModalityProcessor> (*Creator)(StudyDoc::XmlStudy& study);
  struct Row {
    const char* sopClassUid;
    Creator colour;
    Creator monochrome;
  };
  typedef std::map<std::string, std::pair<Creator, Creator>> Table;

  // The table of the rows; of two rows with one UID the later wins.
  static Table MakeTable(const Row* rows, size_t count);
  // A processor for the study document's image, initialised; none when the
  // table's row has no creator for the image's kind or Initialize fails. A
  // UID the table lacks gets the generic processor of the kind (logged).
  static Calpeno::auto_ptr<ModalityProcessor> Create(const Table& table, StudyDoc::XmlStudy& study);
};

class VEXELON_EXPORT ModalityProcessorFactory {
 public:
  // New processors owned by the caller, or none; single-frame and
  // multi-frame tables. Safe to call from several threads.
  static Calpeno::auto_ptr<ModalityProcessor> CreateModalityProcessor(StudyDoc::XmlStudy& study);
  static Calpeno::auto_ptr<ModalityProcessor> CreateMFModalityProcessor(StudyDoc::XmlStudy& study);
};
