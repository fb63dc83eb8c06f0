// Bytes the toolkit layer pulls from its caller's call-backs instead of
// reading them itself: a file read through a reader call-back (each call hands
// the next piece, valid until the call after it), and the value of a message's
// pixel data handed over by the application's data call-back when the message
// is sent (REQUEST_FOR_DATA_LENGTH once, then REQUEST_FOR_DATA piece by piece).
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrma.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "dicomkit/Toolkit/McToolkit.h"
#include "dicomkit/Toolkit/Internals/DataSetNesting.h"

namespace Toolkit {

// The bytes of a file of `length` bytes from a position on, for DCMTK: each
// read comes from ReadAt, and skips and put-backs only move the position.
// A ReadAt that fails leaves the stream failed (with the status it set, or
// EC_InvalidStream).
class FileBytesFrom : public DcmProducer {
 public:
  FileBytesFrom(uint64_t length, uint64_t position) : length_(length), position_(position) {}
  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return status_.bad() || position_ >= length_; }
  offile_off_t avail() override { return eos() ? 0 : static_cast<offile_off_t>(length_ - position_); }
  offile_off_t read(void* buffer, offile_off_t length) override {
    if (status_.bad() || length <= 0) return 0;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(length), Left()));
    if (!ReadAt(position_, buffer, count)) {
      if (status_.good()) status_ = EC_InvalidStream;
      return 0;
    }
    position_ += count;
    return static_cast<offile_off_t>(count);
  }
  offile_off_t skip(offile_off_t length) override {
    if (status_.bad() || length <= 0) return 0;
    const uint64_t skipped = std::min<uint64_t>(static_cast<uint64_t>(length), Left());
    position_ += skipped;
    return static_cast<offile_off_t>(skipped);
  }
  void putback(offile_off_t count) override {
    if (count < 0 || static_cast<uint64_t>(count) > position_) {
      status_ = EC_PutbackFailed;
      return;
    }
    position_ -= static_cast<uint64_t>(count);
  }
  uint64_t Position() const { return position_; }

 protected:
  // Fills `buffer` with the `count` bytes at `position`: false when it cannot.
  virtual bool ReadAt(uint64_t position, void* buffer, size_t count) = 0;
  void SetStatus(OFCondition status) { status_ = status; }

 private:
  uint64_t Left() const { return length_ > position_ ? length_ - position_ : 0; }
  uint64_t length_;
  uint64_t position_;
  OFCondition status_ = EC_Normal;
};

// Refuses (MC_INVALID_MESSAGE_RECEIVED, logged under `name`) a file at `path`
// whose data set nests deeper than DCMTK may read by recursion, or whose data
// set cannot be found (Files.cpp).
MC_STATUS RefuseDeepFile(const std::string& path, const std::string& name);
// The same for a file the caller holds open, its bytes held in memory not
// read again.
MC_STATUS RefuseDeepFile(const FileStart& file, const std::string& name);

struct Object;

// Whether the data set of a file the caller holds open is deflated;
// `offset` receives where it starts (Files.cpp).
bool IsDeflatedFile(const FileStart& file, uint64_t& offset);
// Reads the deflated data set at `offset` of a file the caller holds open
// (its meta group before it) into the file object, up to `tag`, as a
// received deflated data set is read: inflated as it is counted against a
// received request's bound, past the receive's memory hold into a spill
// file, where its large values stay, its nesting measured (Files.cpp).
MC_STATUS OpenDeflatedFile(Object& object, const FileStart& file, uint64_t offset, unsigned long tag);

class PixelPull;

// One message going out on this thread (MC_Send_Request_Message), for as
// long as the object lives. A value left in a held file (see
// MC_Open_File_Bypass_OBOW_Held) that could not be read as the file was
// when it was opened, or a pixel value that the data call-back stopped
// handing over before its end, refuses the send: DCMTK writes a value whose first
// bytes it cannot have as an empty one and goes on, so from the refusal on
// nothing more of the message may go onto the association (the connection's
// writes fail), and the send reports the failure.
class HeldValueSend {
 public:
  HeldValueSend();
  ~HeldValueSend();
  HeldValueSend(const HeldValueSend&) = delete;
  HeldValueSend& operator=(const HeldValueSend&) = delete;
  // Whether the send under way on this thread has been refused.
  static bool Refused();
  // Refuses the send under way on this thread (none: nothing to refuse).
  static void Refuse();
};

// For the length of one send: when the message or the application has a data call-back and
// the data set holds an empty pixel-data element, the element's value is the
// call-back's, written onto the association from the pieces it hands over as
// DCMTK asks for them; afterwards the element is empty again. Good() is false
// when the call-back refused the length or the first piece (the message is
// not sent); one that stops later refuses the send under way (HeldValueSend).
class PulledPixelData {
 public:
  PulledPixelData(int applicationId, int messageId, MC_DataCallback messageSource, void* messageUserInfo,
                  DcmDataset& dataset, E_ByteOrder byteOrder);
  ~PulledPixelData();
  PulledPixelData(const PulledPixelData&) = delete;
  PulledPixelData& operator=(const PulledPixelData&) = delete;
  bool Good() const { return good_; }

 private:
  DcmElement* element_ = nullptr;
  std::shared_ptr<PixelPull> pull_;
  bool good_ = true;
};

}  // namespace Toolkit
