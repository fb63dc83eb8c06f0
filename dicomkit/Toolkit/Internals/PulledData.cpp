// Toolkit layer: files read through a reader call-back, and pixel data handed
// over by the application's data call-back while a message is sent.
#include "dicomkit/Toolkit/Internals/PulledData.h"

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "dicomkit/Toolkit/Internals/HeldFileReads.h"
#include "dicomkit/Toolkit/Internals/ToolkitState.h"
#include "dicomkit/Toolkit/Internals/UnknownValues.h"
#include "dicomkit/Toolkit/Internals/ValueUnits.h"
#include "platform/FileAccess.h"
#include "platform/Log.h"

using Toolkit::Object;
using Toolkit::State;

namespace Toolkit {
namespace {

const OFCondition kReaderFailed = makeOFCondition(OFM_dcmdata, 0x1911, OF_error, "The file's reader call-back failed");
const OFCondition kHeldFileChanged =
    makeOFCondition(OFM_dcmdata, 0x1913, OF_error, "The file changed since it was opened");
const OFCondition kPixelsFailed =
    makeOFCondition(OFM_dcmdata, 0x1912, OF_error, "The pixel data call-back did not hand over the value");

// The bytes of a file as its reader hands them over, piece by piece. The end
// of the piece before the current one is kept for DCMTK's put-backs (a few
// header bytes at most), since a piece is gone once the next is asked for.
class PulledBytes : public DcmProducer {
 public:
  PulledBytes(const std::string& name, void* userInfo, MC_FileReader reader, MC_FileSkipper skipper)
      : name_(name.begin(), name.end()), userInfo_(userInfo), reader_(reader), skipper_(skipper) {
    name_.push_back('\0');
  }
  OFBool good() const override { return status_.good(); }
  OFCondition status() const override { return status_; }
  OFBool eos() override { return !Fill(); }
  // DCMTK suspends a read (EC_StreamNotifyClient) when fewer bytes are at
  // hand than an element's header or value needs, and reads on from where it
  // stopped when called again: the bytes at hand reach into the next piece
  // (pulled early, the current one's end kept), so a piece that ends inside
  // a header or a value never stops the read for good.
  offile_off_t avail() override {
    if (!Fill()) return 0;
    while (!last_ && status_.good() && Ahead() < kAhead && position_ >= -static_cast<long long>(kKept - kAhead)) Pull();
    return static_cast<offile_off_t>(Ahead());
  }
  offile_off_t read(void* buffer, offile_off_t length) override { return Take(static_cast<unsigned char*>(buffer), length); }
  offile_off_t skip(offile_off_t length) override {
    const offile_off_t done = Take(nullptr, std::min<offile_off_t>(length, static_cast<offile_off_t>(Ahead())));
    if (done == length || !skipper_ || last_ || status_.bad()) return done + Take(nullptr, length - done);
    // The rest lies past the bytes at hand: the reader moves past it without
    // handing it over. What was kept for put-backs lies before the gap.
    uint64_t skipped = 0;
    const MC_STATUS status = skipper_(userInfo_, static_cast<uint64_t>(length - done), &skipped);
    if (status != MC_NORMAL_COMPLETION) {
      readerStatus_ = status;
      status_ = kReaderFailed;
      return done;
    }
    back_.clear();
    position_ = static_cast<long long>(size_);
    if (skipped < static_cast<uint64_t>(length - done)) last_ = true;
    return done + static_cast<offile_off_t>(skipped);
  }
  void putback(offile_off_t count) override {
    if (count > position_ + static_cast<long long>(back_.size())) {
      status_ = EC_PutbackFailed;
      return;
    }
    position_ -= count;
  }
  MC_STATUS ReaderStatus() const { return readerStatus_; }
  // The `count` bytes that end `back` bytes before the reading position;
  // false when they are not at hand.
  bool Behind(size_t back, size_t count, unsigned char* out) const {
    if (count > back || static_cast<long long>(back) > position_ + static_cast<long long>(back_.size())) return false;
    for (size_t i = 0; i < count; ++i) {
      const long long at = position_ - static_cast<long long>(back) + static_cast<long long>(i);
      out[i] = at < 0 ? static_cast<unsigned char>(back_[back_.size() + at]) : piece_[at];
    }
    return true;
  }

 private:
  static constexpr size_t kKept = 256;
  // What avail() makes sure of before the end: more than any element header.
  static constexpr size_t kAhead = 64;

  // The bytes at hand, across the kept end and the current piece.
  size_t Ahead() const { return position_ < 0 ? static_cast<size_t>(-position_) + size_ : size_ - static_cast<size_t>(position_); }

  offile_off_t Take(unsigned char* out, offile_off_t length) {
    offile_off_t done = 0;
    while (done < length && Fill()) {
      const size_t n = static_cast<size_t>(std::min<offile_off_t>(length - done, Available()));
      if (out) memcpy(out + done, At(), n);
      position_ += static_cast<long long>(n);
      done += static_cast<offile_off_t>(n);
    }
    return done;
  }
  size_t Available() const {
    return position_ < 0 ? static_cast<size_t>(-position_) : size_ - static_cast<size_t>(position_);
  }
  const unsigned char* At() const {
    return position_ < 0 ? reinterpret_cast<const unsigned char*>(back_.data()) + back_.size() + position_
                         : piece_ + position_;
  }
  // A byte to hand out, pulling pieces as needed; false at the end or on failure.
  bool Fill() {
    while (position_ >= static_cast<long long>(size_)) {
      if (last_ || status_.bad()) return false;
      Pull();
    }
    return true;
  }
  void Pull() {
    if (position_ < 0) {
      // Pulled early: the bytes not yet read, before the current piece, stay.
      back_.append(reinterpret_cast<const char*>(piece_), size_);
      if (back_.size() > kKept) back_.erase(0, back_.size() - kKept);
    } else if (size_ >= kKept) {
      back_.assign(reinterpret_cast<const char*>(piece_) + size_ - kKept, kKept);
    } else {
      back_.append(reinterpret_cast<const char*>(piece_), size_);
      if (back_.size() > kKept) back_.erase(0, back_.size() - kKept);
    }
    position_ -= static_cast<long long>(size_);
    piece_ = nullptr;
    size_ = 0;
    int size = 0;
    void* data = nullptr;
    int isLast = 0;
    const MC_STATUS status = reader_(name_.data(), userInfo_, &size, &data, first_ ? 1 : 0, &isLast);
    first_ = false;
    if (status != MC_NORMAL_COMPLETION || size < 0 || (size > 0 && !data)) {
      readerStatus_ = status != MC_NORMAL_COMPLETION ? status : MC_CALLBACK_CANNOT_COMPLY;
      status_ = kReaderFailed;
      return;
    }
    piece_ = static_cast<const unsigned char*>(data);
    size_ = static_cast<size_t>(size);
    last_ = isLast != 0;
  }

  std::vector<char> name_;
  void* userInfo_;
  MC_FileReader reader_;
  MC_FileSkipper skipper_;
  OFCondition status_ = EC_Normal;
  MC_STATUS readerStatus_ = MC_NORMAL_COMPLETION;
  const unsigned char* piece_ = nullptr;
  size_t size_ = 0;
  long long position_ = 0;  // in the current piece; below 0: in the kept end of the one before
  std::string back_;
  bool first_ = true;
  bool last_ = false;
};

struct PulledBytesHolder {
  PulledBytesHolder(const std::string& name, void* userInfo, MC_FileReader reader, MC_FileSkipper skipper)
      : bytes(name, userInfo, reader, skipper) {}
  PulledBytes bytes;
};

thread_local int t_sends = 0;
thread_local bool t_refused = false;

// A file the caller holds open, for the values left unread in it: a
// descriptor of its own (closed with the last value that needs it) and what
// the file was when the caller opened it.
struct HeldValues {
  HeldValues(int duplicate, const MC_HeldFile& opened, std::string fileName)
      : fd(duplicate), name(std::move(fileName)) {
    file = opened;
    file.fd = fd;
    // The caller's bytes are its own again once the file is read.
    file.start = nullptr;
    file.startLength = 0;
    // Its reads are the send's: recorded with the caller's.
    if (fd >= 0) HeldFileRecordShared(opened.fd, fd);
  }
  ~HeldValues() {
    if (fd < 0) return;
    MC_Held_File_Closed(file);
    Platform::CloseFile(fd);
  }
  HeldValues(const HeldValues&) = delete;
  HeldValues& operator=(const HeldValues&) = delete;
  int fd;
  MC_HeldFile file;
  std::string name;
};

// A value's bytes read through the held descriptor from `offset` on. Each
// read is checked after it: bytes read after the file changed are never
// handed over; the read fails, and so does the send under way.
class HeldValueBytes : public FileBytesFrom {
 public:
  HeldValueBytes(std::shared_ptr<const HeldValues> held, offile_off_t offset)
      : FileBytesFrom(held->file.length, static_cast<uint64_t>(offset)), held_(std::move(held)) {}

 private:
  bool ReadAt(uint64_t position, void* buffer, size_t count) override {
    if (Platform::ReadAt(held_->fd, buffer, count, position) && MC_Held_File_Read(held_->file, position, buffer, count))
      return true;
    SetStatus(kHeldFileChanged);
    // Said once for a send: the values after the first are refused too.
    if (!HeldValueSend::Refused())
      CALPENO_LOG(LM_ERROR, "MC_Open_File_Bypass_OBOW_Held: %C changed since it was opened: its value at offset %Q is "
                  "not read\n", held_->name.c_str(), static_cast<unsigned long long>(position));
    HeldValueSend::Refuse();
    return false;
  }

  std::shared_ptr<const HeldValues> held_;
};

struct HeldValueBytesHolder {
  HeldValueBytesHolder(std::shared_ptr<const HeldValues> held, offile_off_t offset) : bytes(std::move(held), offset) {}
  HeldValueBytes bytes;
};

class HeldValueStream : private HeldValueBytesHolder, public DcmInputStream {
 public:
  HeldValueStream(std::shared_ptr<const HeldValues> held, offile_off_t offset)
      : HeldValueBytesHolder(held, offset), DcmInputStream(&bytes), held_(std::move(held)) {}
  DcmInputStreamFactory* newFactory() const override;

 private:
  std::shared_ptr<const HeldValues> held_;
};

// Reads a value left unread from the file, at the offset where it was
// skipped; the offset stays known, so the place of a value is the one its
// own element holds, whatever order the file's elements are in. Through the
// descriptor the caller holds when there is one, else by the file's name.
class DeferredValueFactory : public DcmInputFileStreamFactory {
 public:
  DeferredValueFactory(const std::string& name, offile_off_t offset, std::shared_ptr<const HeldValues> held)
      : DcmInputFileStreamFactory(OFFilename(name.c_str()), offset), name_(name), offset_(offset),
        held_(std::move(held)) {}
  DcmInputStream* create() const override {
    if (held_) return new HeldValueStream(held_, offset_);
    return DcmInputFileStreamFactory::create();
  }
  DcmInputStreamFactory* clone() const override { return new DeferredValueFactory(name_, offset_, held_); }
  offile_off_t Offset() const { return offset_; }

 private:
  std::string name_;
  offile_off_t offset_;
  std::shared_ptr<const HeldValues> held_;
};

DcmInputStreamFactory* HeldValueStream::newFactory() const {
  return new DeferredValueFactory(held_->name, static_cast<offile_off_t>(bytes.Position()), held_);
}

// Values left unread (longer than the read limit) are read later from the
// file, at the offset where they were skipped: through the descriptor the
// caller holds (`held`), else from the file the object is named after.
class PulledFileStream : private PulledBytesHolder, public DcmInputStream {
 public:
  PulledFileStream(const std::string& name, void* userInfo, MC_FileReader reader, MC_FileSkipper skipper,
                   std::shared_ptr<const HeldValues> held)
      : PulledBytesHolder(name, userInfo, reader, skipper), DcmInputStream(&bytes), name_(name), held_(std::move(held)) {}
  DcmInputStreamFactory* newFactory() const override {
    // A deflated data set's offsets are not the file's: its values are read now.
    if (inflated_) return nullptr;
    // Asked for right after an element's header, once for each value left
    // unread, in the order of the file.
    Deferred deferred;
    deferred.offset = tell();
    deferred.headerKnown = bytes.Behind(12, 12, deferred.header) || bytes.Behind(8, 8, deferred.header + 4);
    deferred_.push_back(deferred);
    return new DeferredValueFactory(name_, tell(), held_);
  }
  OFCondition installCompressionFilter(E_StreamCompression filterType) override {
    inflated_ = true;
    return DcmInputStream::installCompressionFilter(filterType);
  }
  MC_STATUS ReaderStatus() const { return bytes.ReaderStatus(); }
  // A value left unread: where it starts and the (up to) 12 bytes before it.
  struct Deferred {
    offile_off_t offset = 0;
    unsigned char header[12] = {};
    bool headerKnown = false;
  };
  const std::vector<Deferred>& DeferredValues() const { return deferred_; }
  // DCMTK stops before an element at or above its stop tag with the
  // element's header read: the header is 12 bytes in explicit VR for the
  // VRs with a 32-bit length, else 8.
  offile_off_t StopOffset(bool explicitVR) const {
    unsigned char vr[2] = {};
    static const char* const kLong[] = {"OB", "OW", "OF", "OD", "OL", "OV", "SQ", "UT", "UN", "UC", "UR", "SV", "UV"};
    bool longHeader = false;
    if (explicitVR && bytes.Behind(8, 2, vr))
      for (const char* name : kLong) longHeader = longHeader || (vr[0] == name[0] && vr[1] == name[1]);
    return tell() - (longHeader ? 12 : 8);
  }

 private:
  std::string name_;
  std::shared_ptr<const HeldValues> held_;
  bool inflated_ = false;
  mutable std::vector<Deferred> deferred_;
};

// The place in the file of the top-level native pixel-data value left unread
// by the read `in` made of `dataset`: its offset, length and VR, taken from
// the element itself (a pixel-data element nested in an icon, wherever the
// file puts it, is not it). False when there is none, its value was read, or
// it does not lie within the file's `size` bytes, or the header before it is
// not the pixel-data element's.
bool UnreadPixelValue(const PulledFileStream& in, DcmDataset& dataset, uint64_t size, PixelValuePlace& place) {
  DcmElement* pixels = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels || pixels->valueLoaded()) return false;
  const Uint32 valueLength = pixels->getLengthField();
  if (valueLength == DCM_UndefinedLength || (valueLength & 1) != 0) return false;
  const DeferredValueFactory* factory = dynamic_cast<const DeferredValueFactory*>(pixels->getInputStream());
  if (!factory) return false;
  const offile_off_t offset = factory->Offset();
  const std::vector<PulledFileStream::Deferred>& deferred = in.DeferredValues();
  const auto it = std::find_if(deferred.begin(), deferred.end(),
                               [&](const PulledFileStream::Deferred& d) { return d.offset == offset; });
  if (it == deferred.end() || !it->headerKnown) return false;
  const DcmXfer xfer(dataset.getOriginalXfer());
  const unsigned char* tag = it->header + (xfer.isExplicitVR() ? 0 : 4);
  static const unsigned char kLittle[4] = {0xE0, 0x7F, 0x10, 0x00};
  static const unsigned char kBig[4] = {0x7F, 0xE0, 0x00, 0x10};
  if (memcmp(tag, xfer.getByteOrder() == EBO_BigEndian ? kBig : kLittle, 4) != 0) return false;
  const uint64_t at = static_cast<uint64_t>(offset);
  if (at == 0 || at > size || valueLength > size - at || at > 0x7FFFFFFFULL) return false;
  place.offset = at;
  place.length = valueLength;
  // In implicit VR the file names no VR: its bytes are in the syntax's order, as OW's.
  place.vr = xfer.isExplicitVR() && pixels->getVR() == EVR_OB ? EVR_OB : EVR_OW;
  place.byteOrder = xfer.getByteOrder();
  place.known = true;
  return true;
}

// The pixel-data call-back the application registered (null when none) and
// its user data; false when there is no such application.
bool ApplicationCallback(int applicationId, MC_DataCallback& callback, void*& userInfo) {
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  auto it = state.applications.find(applicationId);
  if (it == state.applications.end()) return false;
  callback = it->second.callback;
  userInfo = it->second.callbackUserInfo;
  return true;
}

// Tells the application's pixel-data call-back, when one is registered, where
// the native pixel-data value of the file just read lies in it.
void ReportPixelValueOffset(int applicationId, int fileId, uint64_t offset, uint64_t length) {
  MC_DataCallback callback = nullptr;
  void* userInfo = nullptr;
  if (!ApplicationCallback(applicationId, callback, userInfo) || !callback) return;
  int at = static_cast<int>(offset);
  void* data = &at;
  unsigned long size = static_cast<unsigned long>(length);
  int isLast = 1;
  const MC_STATUS status =
      callback(fileId, 0x7FE00010UL, userInfo, PROVIDING_OFFSET_TO_VALUE, &size, &data, 1, &isLast);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_DEBUG, "MC_Open_File_Bypass_OBOW: the pixel data call-back refused the value's offset (%d)\n",
                static_cast<int>(status));
}

// The bytes a file the caller holds puts before the read: its descriptor,
// length and the start it holds in memory.
FileStart HeldStart(const MC_HeldFile& heldFile) {
  FileStart start;
  start.fd = heldFile.fd;
  start.size = heldFile.length;
  start.start = static_cast<const uint8_t*>(heldFile.start);
  start.startLength = heldFile.start ? heldFile.startLength : 0;
  start.sender = &heldFile;
  return start;
}

// A deflated data set's values are all read at the open (its offsets are
// not the file's), so a file the caller holds is inflated through its
// descriptor as MC_Open_File inflates one, bounded and spilled, in place of
// DCMTK's read holding it whole in memory; its bytes are then checked to be
// the file's as it was opened.
MC_STATUS OpenDeflatedHeld(Object& object, const MC_HeldFile& heldFile, const FileStart& start,
                           uint64_t deflatedAt, const DcmTagKey& stop) {
  const unsigned long stopTag = static_cast<unsigned long>(stop.getGroup()) << 16 | stop.getElement();
  const MC_STATUS opened = OpenDeflatedFile(object, start, deflatedAt, stopTag);
  if (opened != MC_NORMAL_COMPLETION) return opened;
  object.pixelPlace = PixelValuePlace();
  // Inflated through reads nobody recorded: judged by the marks alone.
  if (!HeldFileMarksUnchanged(heldFile)) {
    CALPENO_LOG(LM_ERROR, "MC_Open_File_Bypass_OBOW_Held: %C changed while it was read: %m\n",
                object.fileName.c_str());
    return MC_CALLBACK_CANNOT_COMPLY;
  }
  return MC_NORMAL_COMPLETION;
}

// DCMTK's read of `format` from `in` up to `stop`: a suspended read goes on
// from where it stopped while it moves forward; one that stops again where
// it stood has reached the end of the bytes.
OFCondition ReadUntilStop(DcmFileFormat& format, PulledFileStream& in, const DcmTagKey& stop) {
  format.transferInit();
  OFCondition read = format.readUntilTag(in, EXS_Unknown, EGL_noChange, kLargeValueBytes, stop);
  for (offile_off_t at = -1; read == EC_StreamNotifyClient && in.good() && in.tell() != at;) {
    at = in.tell();
    read = format.readUntilTag(in, EXS_Unknown, EGL_noChange, kLargeValueBytes, stop);
  }
  format.transferEnd();
  return read;
}

// The file `format` read from `in` becomes `object`'s: its values readied
// to be written, its syntax, where its pixel value lies (told to the
// application's call-back), and where the read stopped (`offset`).
MC_STATUS KeepReadFile(int applicationId, int fileId, Object& object, std::unique_ptr<DcmFileFormat> format,
                       PulledFileStream& in, const DcmTagKey& stop, long* offset) {
  // The whole file is read (no stop tag), to its end: where its pixel value lies is known.
  PixelValuePlace place;
  if (stop == DCM_UndefinedTagKey) {
    while (!in.eos()) in.skip(1 << 20);
    if (in.good()) UnreadPixelValue(in, *format->getDataset(), static_cast<uint64_t>(in.tell()), place);
  }
  const E_TransferSyntax original = format->getDataset()->getOriginalXfer();
  if (offset)
    *offset = static_cast<long>(stop == DCM_UndefinedTagKey || in.eos() ? in.tell()
                                                                       : in.StopOffset(DcmXfer(original).isExplicitVR()));
  DecodeUnknownValues(format->getDataset());
  // Loaded now, before anything writes them (DCMTK would write them empty).
  if (!LoadValuesEndingInPartOfAUnit(*format->getDataset())) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Bypass_OBOW: %C refused: a value cannot be read back from it\n",
                object.fileName.c_str());
    return MC_INVALID_MESSAGE_RECEIVED;
  }
  if (const char* uid = DcmXfer(original).getXferID()) object.syntax = FromUid(uid);
  State& state = State::Get();
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    EraseViews(state, object);
  }
  object.format = std::move(format);
  object.walkPosition = nullptr;
  object.nextValue.clear();
  object.pixelPlace = place;
  if (place.known) ReportPixelValueOffset(applicationId, fileId, place.offset, place.length);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS OpenPulledWithin(int applicationId, int fileId, void* userInfo, MC_FileReader reader,
                           MC_FileSkipper skipper, const DcmTagKey& stop, long* offset, const MC_HeldFile* heldFile) {
  if (!reader) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.applications.count(applicationId)) return MC_INVALID_APPLICATION_ID;
  }
  std::shared_ptr<Object> object = state.Find(fileId, Object::FILE);
  if (!object) return MC_INVALID_FILE_ID;
  const FileStart start = heldFile ? HeldStart(*heldFile) : FileStart();
  uint64_t deflatedAt = 0;
  if (heldFile && IsDeflatedFile(start, deflatedAt)) return OpenDeflatedHeld(*object, *heldFile, start, deflatedAt, stop);
  // A file the caller holds is measured in the bytes it holds and through
  // its descriptor: the bytes the read below parses, not what the name may
  // name by now.
  const MC_STATUS deep = heldFile ? RefuseDeepFile(start, object->fileName)
                                  : RefuseDeepFile(object->fileName, object->fileName);
  if (deep != MC_NORMAL_COMPLETION) return deep;
  std::shared_ptr<const HeldValues> held;
  if (heldFile) {
    const int duplicate = heldFile->fd < 0 ? -1 : ::fcntl(heldFile->fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return MC_SYSTEM_ERROR;
    held = std::make_shared<const HeldValues>(duplicate, *heldFile, object->fileName);
  }
  std::unique_ptr<DcmFileFormat> format(new DcmFileFormat);
  PulledFileStream in(object->fileName, userInfo, reader, skipper, held);
  const OFCondition read = ReadUntilStop(*format, in, stop);
  if (in.ReaderStatus() != MC_NORMAL_COMPLETION) return in.ReaderStatus();
  if (read.bad()) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Bypass_OBOW: %C refused: %C\n", object->fileName.c_str(), read.text());
    return MC_INVALID_MESSAGE_RECEIVED;
  }
  return KeepReadFile(applicationId, fileId, *object, std::move(format), in, stop, offset);
}

// The same, memory DCMTK cannot have while it reads (std::bad_alloc)
// refusing the file in place of ending the process.
MC_STATUS OpenPulled(int applicationId, int fileId, void* userInfo, MC_FileReader reader, MC_FileSkipper skipper,
                     const DcmTagKey& stop, long* offset, const MC_HeldFile* heldFile = nullptr) {
  try {
    return OpenPulledWithin(applicationId, fileId, userInfo, reader, skipper, stop, offset, heldFile);
  } catch (const std::bad_alloc&) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Bypass_OBOW: file %d refused: DCMTK could not allocate the memory to read it\n",
                fileId);
    return MC_INVALID_MESSAGE_RECEIVED;
  }
}

}  // namespace

// The value handed over by the data call-back, in the order DCMTK reads it.
class PixelPull {
 public:
  PixelPull(MC_DataCallback callback, void* userInfo, int messageId, uint64_t length)
      : callback_(callback), userInfo_(userInfo), messageId_(messageId), length_(length) {}

  bool Failed() const { return failed_; }
  bool Ended() { return given_ == length_ || !Fill(); }
  size_t Available() { return Fill() ? std::min<uint64_t>(Held() - position_, length_ - given_) : 0; }
  size_t Take(unsigned char* out, size_t length) {
    size_t done = 0;
    while (done < length && Fill()) {
      const size_t n = std::min<size_t>(length - done, std::min<uint64_t>(Held() - position_, length_ - given_));
      if (out) memcpy(out + done, Bytes() + position_, n);
      position_ += n;
      given_ += n;
      done += n;
    }
    return done;
  }

 private:
  const unsigned char* Bytes() const { return piece_; }
  size_t Held() const { return size_; }

  bool Fill() {
    while (!failed_ && given_ < length_ && position_ >= Held()) {
      if (last_) {
        Fail("ended");
        break;
      }
      unsigned long size = 0;
      void* data = nullptr;
      int isLast = 0;
      const MC_STATUS status =
          callback_(messageId_, 0x7FE00010UL, userInfo_, REQUEST_FOR_DATA, &size, &data, first_ ? 1 : 0, &isLast);
      first_ = false;
      if (status != MC_NORMAL_COMPLETION || (size > 0 && !data)) {
        Fail(status != MC_NORMAL_COMPLETION ? "failed" : "handed over no bytes for a piece");
        break;
      }
      if (size == 0 && isLast == 0) {
        // Asked again, it could answer so for ever.
        Fail("handed over an empty piece that is not the last,");
        break;
      }
      piece_ = static_cast<const unsigned char*>(data);
      size_ = size;
      position_ = 0;
      last_ = isLast != 0;
    }
    return !failed_ && given_ < length_;
  }

  // The value cannot be had whole: DCMTK would write what it has (a value
  // whose first bytes it cannot have as an empty one) and go on, so the
  // send under way is refused, and nothing more of the message goes out.
  void Fail(const char* what) {
    CALPENO_LOG(LM_WARNING, "MC_Send_Request_Message: the pixel data call-back %C after %Q of %Q bytes\n", what,
                static_cast<unsigned long long>(given_), static_cast<unsigned long long>(length_));
    failed_ = true;
    HeldValueSend::Refuse();
  }

  MC_DataCallback callback_;
  void* userInfo_;
  int messageId_;
  uint64_t length_;
  uint64_t given_ = 0;
  const unsigned char* piece_ = nullptr;
  size_t size_ = 0;
  size_t position_ = 0;
  bool first_ = true;
  bool last_ = false;
  bool failed_ = false;
};

namespace {

class PixelPullBytes : public DcmProducer {
 public:
  explicit PixelPullBytes(std::shared_ptr<PixelPull> pull) : pull_(std::move(pull)) {}
  OFBool good() const override { return !pull_->Failed(); }
  OFCondition status() const override { return pull_->Failed() ? kPixelsFailed : EC_Normal; }
  OFBool eos() override { return pull_->Ended(); }
  offile_off_t avail() override { return static_cast<offile_off_t>(pull_->Available()); }
  offile_off_t read(void* buffer, offile_off_t length) override {
    return static_cast<offile_off_t>(pull_->Take(static_cast<unsigned char*>(buffer), static_cast<size_t>(length)));
  }
  offile_off_t skip(offile_off_t length) override {
    return static_cast<offile_off_t>(pull_->Take(nullptr, static_cast<size_t>(length)));
  }
  void putback(offile_off_t) override {}  // a value is read forward only

 private:
  std::shared_ptr<PixelPull> pull_;
};

class PixelPullFactory;

struct PixelPullHolder {
  explicit PixelPullHolder(std::shared_ptr<PixelPull> pull) : bytes(std::move(pull)) {}
  PixelPullBytes bytes;
};

class PixelPullStream : private PixelPullHolder, public DcmInputStream {
 public:
  explicit PixelPullStream(std::shared_ptr<PixelPull> pull)
      : PixelPullHolder(pull), DcmInputStream(&bytes), pull_(std::move(pull)) {}
  DcmInputStreamFactory* newFactory() const override;

 private:
  std::shared_ptr<PixelPull> pull_;
};

class PixelPullFactory : public DcmInputStreamFactory {
 public:
  explicit PixelPullFactory(std::shared_ptr<PixelPull> pull) : pull_(std::move(pull)) {}
  DcmInputStream* create() const override { return new PixelPullStream(pull_); }
  DcmInputStreamFactory* clone() const override { return new PixelPullFactory(pull_); }
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputTempFileStreamFactory; }

 private:
  std::shared_ptr<PixelPull> pull_;
};

DcmInputStreamFactory* PixelPullStream::newFactory() const { return new PixelPullFactory(pull_); }

}  // namespace

HeldValueSend::HeldValueSend() {
  if (t_sends++ == 0) t_refused = false;
}

HeldValueSend::~HeldValueSend() {
  if (--t_sends == 0) t_refused = false;
}

bool HeldValueSend::Refused() { return t_sends > 0 && t_refused; }

void HeldValueSend::Refuse() {
  if (t_sends > 0) t_refused = true;
}

PulledPixelData::PulledPixelData(int applicationId, int messageId, MC_DataCallback messageSource,
                                 void* messageUserInfo, DcmDataset& dataset, E_ByteOrder byteOrder) {
  MC_DataCallback callback = messageSource;
  void* userInfo = messageUserInfo;
  if (!callback && !ApplicationCallback(applicationId, callback, userInfo)) return;
  DcmElement* pixels = nullptr;
  if (!callback || dataset.findAndGetElement(DCM_PixelData, pixels).bad() || !pixels || pixels->getLength() != 0)
    return;
  unsigned long length = 0;
  void* unused = nullptr;
  int isLast = 0;
  if (callback(messageId, 0x7FE00010UL, userInfo, REQUEST_FOR_DATA_LENGTH, &length, &unused, 1, &isLast) !=
      MC_NORMAL_COMPLETION) {
    good_ = false;
    return;
  }
  if (length == 0) return;
  if ((length & 1) != 0 || length > 0xFFFFFFFEUL) {
    CALPENO_LOG(LM_WARNING, "MC_Send_Request_Message: the pixel data call-back gave a length of %lu bytes\n", length);
    good_ = false;
    return;
  }
  // The bytes of a file read through a reader call-back are the file's: OB
  // or OW as the file has it, in its byte order. Other call-backs hand over
  // samples of up to 8 bits as OB, wider ones as OW in the message's order.
  std::shared_ptr<Object> object = State::Get().Find(messageId);
  DcmEVR vr = EVR_OW;
  if (object && object->pixelPlace.known) {
    vr = object->pixelPlace.vr;
    byteOrder = object->pixelPlace.byteOrder;
  } else {
    Uint16 bitsAllocated = 16;
    dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    vr = bitsAllocated <= 8 ? EVR_OB : EVR_OW;
  }
  // Bytes have no order: an OB value is never swapped, whatever syntax it
  // goes out in (DCMTK writes it as OW in implicit VR, swapping by the order
  // it is given in).
  if (vr == EVR_OB) byteOrder = EBO_LittleEndian;
  pixels->setVR(vr);
  pull_ = std::make_shared<PixelPull>(callback, userInfo, messageId, length);
  if (pixels->createValueFromTempFile(new PixelPullFactory(pull_), static_cast<Uint32>(length), byteOrder).bad()) {
    good_ = false;
    return;
  }
  element_ = pixels;
  // The first piece is pulled before anything is sent: DCMTK writes a value
  // whose first bytes it cannot have as an empty one, and goes on.
  if (pull_->Available() == 0) good_ = false;
}

PulledPixelData::~PulledPixelData() {
  if (element_) element_->clear();
}

}  // namespace Toolkit

MC_STATUS MC_Open_File_Bypass_OBOW(int applicationId, int fileId, void* userInfo, MC_FileReader reader) {
  return Toolkit::OpenPulled(applicationId, fileId, userInfo, reader, nullptr, DCM_UndefinedTagKey, nullptr);
}

MC_STATUS MC_Open_File_Bypass_OBOW_Held(int applicationId, int fileId, void* userInfo, MC_FileReader reader,
                                        MC_FileSkipper skipper, const MC_HeldFile& held) {
  return Toolkit::OpenPulled(applicationId, fileId, userInfo, reader, skipper, DCM_UndefinedTagKey, nullptr, &held);
}

MC_STATUS MC_Open_File_Upto_Tag(int applicationId, int fileId, void* userInfo, unsigned long tag, long* offset,
                                MC_FileReader reader, MC_FileSkipper skipper, const MC_HeldFile& held) {
  return Toolkit::OpenPulled(applicationId, fileId, userInfo, reader, skipper, Toolkit::ToTagKey(tag), offset, &held);
}

MC_STATUS MC_Open_File_Upto_Tag(int applicationId, int fileId, void* userInfo, unsigned long tag, long* offset,
                                MC_FileReader reader) {
  return Toolkit::OpenPulled(applicationId, fileId, userInfo, reader, nullptr, Toolkit::ToTagKey(tag), offset, nullptr);
}

MC_STATUS MC_Get_Pixel_Value_Place(int id, uint64_t* offset, uint64_t* length) {
  if (!offset || !length) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = State::Get().Find(id);
  if (!object || !object->format) return MC_INVALID_MESSAGE_ID;
  if (!object->pixelPlace.known) return MC_NOT_FOUND;
  *offset = object->pixelPlace.offset;
  *length = object->pixelPlace.length;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Register_Message_Callback(int messageId, unsigned long tag, void* userInfo, MC_DataCallback callback) {
  if (tag != 0x7FE00010UL) return MC_INVALID_TAG;
  std::shared_ptr<Object> object = State::Get().Find(messageId);
  if (!object || !object->format) return MC_INVALID_MESSAGE_ID;
  object->pixelSource = callback;
  object->pixelSourceUserInfo = callback ? userInfo : nullptr;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Get_Stream_Length(int id, unsigned long startTag, unsigned long endTag, TRANSFER_SYNTAX syntax,
                               unsigned long* length) {
  if (!length) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = State::Get().Find(id);
  DcmItem* values = object ? object->DataSet() : nullptr;
  if (!values) return MC_INVALID_MESSAGE_ID;
  const E_TransferSyntax xfer = Toolkit::ToDcmtk(syntax);
  if (xfer == EXS_Unknown) return MC_INVALID_TRANSFER_SYNTAX;
  const DcmTagKey start = Toolkit::ToTagKey(startTag);
  const DcmTagKey end = Toolkit::ToTagKey(endTag);
  unsigned long total = 0;
  for (DcmObject* o = values->nextInContainer(nullptr); o; o = values->nextInContainer(o)) {
    auto* element = static_cast<DcmElement*>(o);
    if (element->getTag() < start || end < element->getTag()) continue;
    total += element->calcElementLength(xfer, EET_ExplicitLength);
  }
  *length = total;
  return MC_NORMAL_COMPLETION;
}
