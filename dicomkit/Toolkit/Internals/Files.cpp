// Toolkit layer: file objects, writing files and attribute ranges through
// byte sinks, and DICOMDIRs.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>

#include <fcntl.h>
#include <stdlib.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "dicomkit/Toolkit/Internals/DataSetNesting.h"
#include "dicomkit/Toolkit/Internals/DataSetReception.h"
#include "dicomkit/Toolkit/Internals/PulledData.h"
#include "dicomkit/Toolkit/Internals/ToolkitState.h"
#include "dicomkit/Toolkit/Internals/UnknownValues.h"
#include "dicomkit/Toolkit/Internals/ValueUnits.h"
#include "dicomkit/Toolkit/ReceiveLimits.h"
#include "platform/DurableReplace.h"
#include "platform/FileAccess.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/Log.h"

using Toolkit::Object;
using Toolkit::State;

namespace {

// Collects DCMTK's output into blocks of 64 KiB handed to a sink, the last
// block marked as last. A write of at least a block (a large value, such as
// the pixel data) is handed over as it stands, after what was collected
// before it: the sink gets it in one call, not copied into blocks first.
class SinkConsumer : public DcmConsumer {
 public:
  typedef std::function<MC_STATUS(const char* data, int size, int isFirst, int isLast)> Sink;
  explicit SinkConsumer(Sink sink) : sink_(std::move(sink)) {}

  OFBool good() const override { return status_ == MC_NORMAL_COMPLETION; }
  OFCondition status() const override { return good() ? EC_Normal : EC_InvalidStream; }
  OFBool isFlushed() const override { return OFTrue; }
  offile_off_t avail() const override { return good() ? room_ : 0; }
  offile_off_t write(const void* buf, offile_off_t buflen) override {
    if (!good()) return 0;
    if (room_ != kUnlimited) {
      buflen = std::min(buflen, room_);
      room_ -= buflen;
    }
    const char* bytes = static_cast<const char*>(buf);
    offile_off_t left = buflen;
    if (left >= static_cast<offile_off_t>(kBlock)) {
      if (!buffer_.empty()) Emit(0);
      while (left > 0 && good()) {
        const size_t take = static_cast<size_t>(std::min<offile_off_t>(left, kLargestBlock));
        Emit(bytes, take, 0);
        bytes += take;
        left -= static_cast<offile_off_t>(take);
      }
    }
    while (left > 0 && good()) {
      const size_t take = std::min(static_cast<size_t>(left), kBlock - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + take);
      bytes += take;
      left -= static_cast<offile_off_t>(take);
      if (buffer_.size() == kBlock) Emit(0);
    }
    if (good()) received_ += buflen;
    return good() ? buflen : 0;
  }
  void flush() override {}

  // DCMTK writes no more than `bytes` until Unlimit: an element's header
  // alone, say, so that its value can follow another way.
  void Limit(offile_off_t bytes) { room_ = bytes; }
  void Unlimit() { room_ = kUnlimited; }
  offile_off_t Room() const { return room_; }

  // Hands over what was collected, then copies `length` bytes from
  // `from`'s offset `offset` to where `to` stands, in the kernel: the sink
  // writes to `to` one block after the other, and this goes after them.
  // False (errno set) when the bytes could not all be copied.
  bool Copy(int from, uint64_t offset, uint64_t length, int to) {
    if (!good()) return false;
    if (!buffer_.empty()) Emit(0);
    if (!good()) return false;
    off64_t at = static_cast<off64_t>(offset);
    for (uint64_t left = length; left > 0;) {
      const ssize_t copied = ::copy_file_range(from, &at, to, nullptr, static_cast<size_t>(left), 0);
      if (copied < 0 && errno == EINTR) continue;
      if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) &&
          left == length) {
        // Between file systems (or kinds of file) the kernel does not copy:
        // read and written here, in blocks.
        if (!CopyThrough(from, at, left, to)) return false;
        break;
      }
      if (copied <= 0) {
        if (copied == 0) errno = EIO;  // the value ends before its length
        return false;
      }
      left -= static_cast<uint64_t>(copied);
    }
    received_ += static_cast<offile_off_t>(length);
    copied_ += static_cast<offile_off_t>(length);
    return true;
  }
  // Bytes that went by Copy, past the stream.
  offile_off_t Copied() const { return copied_; }

  // Hands over what is left as the last block.
  MC_STATUS Finish() {
    if (good()) Emit(1);
    return status_;
  }
  void Fail(MC_STATUS status) { status_ = status; }
  MC_STATUS Status() const { return status_; }
  // Bytes taken in so far (after any compression filter).
  offile_off_t Received() const { return received_; }

 private:
  static constexpr size_t kBlock = 65536;
  static constexpr offile_off_t kUnlimited = 0x40000000;
  static bool CopyThrough(int from, off64_t at, uint64_t length, int to) {
    std::vector<char> block(kBlock);
    while (length > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(length, block.size()));
      if (!Platform::ReadAt(from, block.data(), take, static_cast<uint64_t>(at)) ||
          !Platform::WriteAll(to, block.data(), take))
        return false;
      at += static_cast<off64_t>(take);
      length -= take;
    }
    return true;
  }
  // A block's size is an int for the sink.
  static constexpr offile_off_t kLargestBlock = offile_off_t(1) << 30;
  void Emit(int isLast) {
    Emit(buffer_.data(), buffer_.size(), isLast);
    buffer_.clear();
  }
  void Emit(const char* data, size_t size, int isLast) {
    if (!good()) return;
    status_ = sink_(data, static_cast<int>(size), first_, isLast);
    first_ = 0;
  }
  Sink sink_;
  std::vector<char> buffer_;
  int first_ = 1;
  offile_off_t received_ = 0;
  offile_off_t copied_ = 0;
  offile_off_t room_ = kUnlimited;
  MC_STATUS status_ = MC_NORMAL_COMPLETION;
};

class SinkStream : public DcmOutputStream {
 public:
  explicit SinkStream(DcmConsumer* consumer) : DcmOutputStream(consumer) {}
};

// Ends a write: a compression filter (deflated syntaxes) holds the tail of
// the data until it is flushed, so it is flushed until nothing is left in
// it; without one, every byte written must have reached the consumer. Only
// then is the last block handed over and success reported.
MC_STATUS FinishWrite(SinkStream& stream, SinkConsumer& consumer, bool compressed) {
  for (int round = 0; round < 16 && !stream.isFlushed() && consumer.Status() == MC_NORMAL_COMPLETION; ++round)
    stream.flush();
  if (consumer.Status() != MC_NORMAL_COMPLETION) return consumer.Status();
  if (!stream.isFlushed() || stream.status().bad()) return MC_CALLBACK_CANNOT_COMPLY;
  if (!compressed && consumer.Received() - consumer.Copied() != stream.tell()) return MC_CALLBACK_CANNOT_COMPLY;
  return consumer.Finish();
}

// Sequences nested deeper than this are written with undefined lengths.
// DCMTK computes an explicit length by asking each level for the length of
// everything below it, once per level above: the cost grows with the square
// of the depth (10 s for one 6,000-deep object of 192 KB), where undefined
// lengths cost one pass.
constexpr int kExplicitLengthNesting = 16;

// How a data set (or element) is written: explicit lengths, as before, unless
// its sequences nest deeper than kExplicitLengthNesting. Measured with a
// stack of its own, stopping at the bound.
E_EncodingType EncodingFor(DcmObject* object) {
  std::vector<std::pair<DcmObject*, int>> pending{{object, 0}};
  while (!pending.empty()) {
    const std::pair<DcmObject*, int> at = pending.back();
    pending.pop_back();
    if (at.second > kExplicitLengthNesting) return EET_UndefinedLength;
    const DcmEVR evr = at.first->ident();
    if (evr == EVR_SQ) {
      auto* sequence = static_cast<DcmSequenceOfItems*>(at.first);
      for (DcmObject* i = sequence->nextInContainer(nullptr); i; i = sequence->nextInContainer(i))
        pending.emplace_back(i, at.second + 1);
    } else if (evr == EVR_item || evr == EVR_dataset || evr == EVR_metainfo || evr == EVR_dirRecord) {
      auto* item = static_cast<DcmItem*>(at.first);
      for (DcmObject* o = item->nextInContainer(nullptr); o; o = item->nextInContainer(o))
        if (o->ident() == EVR_SQ) pending.emplace_back(o, at.second);
    }
  }
  return EET_ExplicitLength;
}

// How a write of a data set written in `encoding` (EncodingFor) treats its
// group length elements: recalculated, or, where its sequences nest deeper
// than kExplicitLengthNesting, removed. DCMTK recalculates them by
// measuring every element of a group after its first, a sequence by
// walking everything below it: each level of a deep data set walks all the
// levels below again (2,000 levels, each beside a group length, over
// 1,000,000 empty items took 90 s of processor). Removed, they cost one
// pass, and the file stays valid: group lengths are optional outside the
// meta group, which is written apart with its own.
E_GrpLenEncoding GroupLengthsFor(E_EncodingType encoding) {
  return encoding == EET_UndefinedLength ? EGL_withoutGL : EGL_recalcGL;
}

MC_STATUS WriteObject(DcmObject* object, SinkStream& stream, SinkConsumer& consumer, E_TransferSyntax xfer,
                      DcmWriteCache* cache, E_EncodingType encoding) {
  object->transferInit();
  OFCondition result = object->write(stream, xfer, encoding, cache);
  object->transferEnd();
  if (consumer.Status() != MC_NORMAL_COMPLETION) return consumer.Status();
  return result.good() ? MC_NORMAL_COMPLETION : MC_CALLBACK_CANNOT_COMPLY;
}

// Where the value of a top-level element that a received data set left in
// its spill file lies, when its bytes there are those a write of it in
// `xfer` gives: a value not loaded (so nobody changed it) whose bytes in the
// file are as many as its length field says (a value of odd length is
// padded as DCMTK reads it), read in little endian and written in little
// endian, and no pixel data going into an encapsulated syntax.
bool SpilledValue(DcmObject* object, E_TransferSyntax original, E_TransferSyntax xfer, int& from, uint64_t& offset) {
  auto* element = dynamic_cast<DcmElement*>(object);
  if (!element || element->valueLoaded() || element->getLengthField() % 2 != 0) return false;
  if (original == EXS_Unknown || DcmXfer(original).getByteOrder() != EBO_LittleEndian ||
      DcmXfer(xfer).getByteOrder() != EBO_LittleEndian || DcmXfer(xfer).getStreamCompression() != ESC_none)
    return false;
  if (element->ident() == EVR_PixelData && DcmXfer(xfer).isEncapsulated()) return false;
  uint64_t length = 0;
  return Toolkit::SpillFile::ValueAt(element->getInputStream(), from, offset, length) &&
         length == element->getLengthField();
}

// A top-level element written to the file open as `descriptor`, which the
// consumer's sink writes to: DCMTK writes its header, and a value that a
// spill file holds (SpilledValue) follows from there, copied by the kernel,
// in place of read into memory and written again. Where DCMTK takes
// another way after all (it loaded the value for its header), it writes the
// rest as it began.
MC_STATUS WriteObjectCopying(DcmObject* object, SinkStream& stream, SinkConsumer& consumer, E_TransferSyntax xfer,
                             DcmWriteCache* cache, E_EncodingType encoding, E_TransferSyntax original,
                             int descriptor) {
  int from = -1;
  uint64_t offset = 0;
  if (!SpilledValue(object, original, xfer, from, offset))
    return WriteObject(object, stream, consumer, xfer, cache, encoding);
  auto* element = static_cast<DcmElement*>(object);
  // The header's size: the element's, less its value's.
  const Uint32 length = element->getLengthField();
  const Uint32 whole = object->calcElementLength(xfer, encoding);
  if (whole <= length || element->valueLoaded()) return WriteObject(object, stream, consumer, xfer, cache, encoding);
  consumer.Limit(static_cast<offile_off_t>(whole - length));
  object->transferInit();
  OFCondition result = object->write(stream, xfer, encoding, cache);
  const bool headerOnly = result == EC_StreamNotifyClient && consumer.Room() == 0 && !element->valueLoaded();
  consumer.Unlimit();
  if (headerOnly) {
    const bool copied = consumer.Copy(from, offset, length, descriptor);
    object->transferEnd();
    if (consumer.Status() != MC_NORMAL_COMPLETION) return consumer.Status();
    return copied ? MC_NORMAL_COMPLETION : MC_CALLBACK_CANNOT_COMPLY;
  }
  for (int round = 0; round < 4 && result == EC_StreamNotifyClient && consumer.good(); ++round)
    result = object->write(stream, xfer, encoding, cache);
  object->transferEnd();
  if (consumer.Status() != MC_NORMAL_COMPLETION) return consumer.Status();
  return result.good() ? MC_NORMAL_COMPLETION : MC_CALLBACK_CANNOT_COMPLY;
}

// A value left in its file that could not be loaded to be written whole:
// nothing is written, in place of DCMTK writing the element empty.
MC_STATUS UnloadableValue(const char* call, int id) {
  CALPENO_LOG(LM_ERROR, "%C: a value of message %d could not be read from its file to be written whole\n", call, id);
  return MC_CALLBACK_CANNOT_COMPLY;
}

// Fills in what every meta group needs besides what its writer set, and its group length.
void CompleteMetaGroup(DcmMetaInfo* meta) {
  if (!meta->tagExists(DCM_ImplementationClassUID))
    meta->putAndInsertString(DCM_ImplementationClassUID, OFFIS_IMPLEMENTATION_CLASS_UID);
  if (!meta->tagExists(DCM_ImplementationVersionName))
    meta->putAndInsertString(DCM_ImplementationVersionName, OFFIS_DTK_IMPLEMENTATION_VERSION_NAME);
  meta->findAndDeleteElement(DCM_FileMetaInformationGroupLength);
  Uint32 length = 0;
  for (DcmObject* o = meta->nextInContainer(nullptr); o; o = meta->nextInContainer(o))
    length += o->calcElementLength(EXS_LittleEndianExplicit, EET_ExplicitLength);
  meta->putAndInsertUint32(DCM_FileMetaInformationGroupLength, length);
}

}  // namespace

MC_STATUS MC_Create_Empty_File(int* fileId, const char* fileName) {
  if (!fileId || !fileName) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  auto object = std::make_shared<Object>();
  object->kind = Object::FILE;
  object->format.reset(new DcmFileFormat);
  object->fileName = fileName;
  *fileId = state.Add(object);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Free_File(int* fileId) {
  if (!fileId) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    auto it = state.objects.find(*fileId);
    if (it == state.objects.end() || (it->second->kind != Object::FILE && it->second->kind != Object::DIRECTORY))
      return MC_INVALID_FILE_ID;
    object = it->second;
    state.objects.erase(it);
    Toolkit::EraseViews(state, *object);
    if (object->kind == Object::DIRECTORY) {
      for (auto r = state.objects.begin(); r != state.objects.end();)
        r = r->second->kind == Object::RECORD && r->second->directoryId == *fileId ? state.objects.erase(r)
                                                                                  : std::next(r);
    }
  }
  if (object->kind == Object::DIRECTORY && !object->fileName.empty()) unlink(object->fileName.c_str());
  return MC_NORMAL_COMPLETION;
}

namespace {

// The bytes of a file the caller holds (Toolkit::FileStart) from `offset`
// on, for DCMTK: those held in memory taken from there, the rest read
// through the descriptor.
class FileStartBytes : public Toolkit::FileBytesFrom {
 public:
  FileStartBytes(const Toolkit::FileStart& file, uint64_t offset) : FileBytesFrom(file.size, offset), file_(file) {}

 private:
  bool ReadAt(uint64_t position, void* buffer, size_t count) override { return file_.Read(position, buffer, count); }
  Toolkit::FileStart file_;
};

struct FileStartBytesHolder {
  FileStartBytesHolder(const Toolkit::FileStart& file, uint64_t offset) : bytes(file, offset) {}
  FileStartBytes bytes;
};

// Values are read as they come (no factory: none is left in the file).
class FileStartStream : private FileStartBytesHolder, public DcmInputStream {
 public:
  explicit FileStartStream(const Toolkit::FileStart& file, uint64_t offset = 0)
      : FileStartBytesHolder(file, offset), DcmInputStream(&bytes) {}
  DcmInputStreamFactory* newFactory() const override { return nullptr; }
};

// What one parsed data set may take, as the host set it.
uint64_t MetaParsedMaximum() {
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  return static_cast<uint64_t>(state.receiveParsedMaximum);
}

// The syntax DCMTK reads a whole meta group in, from the first element's
// tag and the two bytes after it (the six bytes at `e`), as it judges
// them: a VR when both are letters naming a standard VR, the byte order
// the one in which the tag is one its dictionary knows (little endian when
// both or neither are, unless only the big-endian reading gives a group
// below 0100).
struct MetaSyntax {
  bool explicitVR = true;
  bool bigEndian = false;
};

MetaSyntax MetaSyntaxOf(const uint8_t* e) {
  MetaSyntax syntax;
  const char name[3] = {static_cast<char>(e[4]), static_cast<char>(e[5]), '\0'};
  syntax.explicitVR = isalpha(e[4]) && isalpha(e[5]) && DcmVR(name).isStandard();
  const uint16_t group = static_cast<uint16_t>(e[0] | e[1] << 8);
  const uint16_t element = static_cast<uint16_t>(e[2] | e[3] << 8);
  const uint16_t swappedGroup = static_cast<uint16_t>(group >> 8 | group << 8);
  const uint16_t swappedElement = static_cast<uint16_t>(element >> 8 | element << 8);
  const bool little = DcmTag(group, element).error().good();
  const bool big = DcmTag(swappedGroup, swappedElement).error().good();
  syntax.bigEndian = (big && !little) || (big && little && group > 0xFF && swappedGroup <= 0xFF);
  return syntax;
}

// Whether DCMTK's read of a file's meta group (from byte 132 on) asks for
// no more than the file holds and the parse may take. DCMTK reads the whole
// group in the syntax of its first element (MetaSyntaxOf), taking each
// element's VR and length in that syntax whatever its own bytes look like,
// for as long as the group length (0002,0000) reaches or, without one, as
// long as the next tag is of group 0002 in either byte order: both are
// followed here, so every element it may read is judged. DCMTK makes room
// for each value before it reads it (it loads them all), so each must fit
// in the file after it, and the group's elements and values together are
// held to the bound of a parsed data set (`parsedMaximum`). A value of
// undefined length, a sequence or an item (which the group never holds, and
// which DCMTK would read by recursion) is refused.
bool MetaValuesFitTheFile(const Toolkit::FileStart& file, uint64_t parsedMaximum) {
  constexpr uint64_t kStart = 132;
  uint8_t e[12];
  if (file.size < kStart + 6 || !file.Read(kStart, e, 6)) return true;  // nothing DCMTK reads a length of
  const MetaSyntax syntax = MetaSyntaxOf(e);
  const auto load16 = [&](const uint8_t* p) {
    return static_cast<uint16_t>(syntax.bigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
  };
  const auto load32 = [&](const uint8_t* p) {
    return syntax.bigEndian ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                            : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
  };
  uint64_t at = kStart;
  uint64_t groupEnd = 0;  // where the group length says the group ends
  uint64_t parsed = 0;
  while (at + 8 <= file.size && file.Read(at, e, 8)) {
    // Group 0002 read either way round (DCMTK's test for a next meta element).
    const bool metaTag = (e[0] == 0x02 && e[1] == 0x00) || (e[0] == 0x00 && e[1] == 0x02);
    if (at >= groupEnd && !metaTag) break;
    const uint16_t group = load16(e);
    const uint16_t element = load16(e + 2);
    if (group == 0xFFFE) return false;  // an item or a delimiter
    uint64_t header = 8, length = 0;
    DcmEVR vr = EVR_UNKNOWN;
    if (!syntax.explicitVR) {
      length = load32(e + 4);
      vr = DcmTag(group, element).getEVR();
    } else {
      const char name[3] = {static_cast<char>(e[4]), static_cast<char>(e[5]), '\0'};
      const DcmVR read(name);
      vr = read.getEVR();
      if (!read.usesExtendedLengthEncoding()) {
        length = load16(e + 6);
      } else {
        if (at + 12 > file.size || !file.Read(at + 8, e + 8, 4)) return false;
        header = 12;
        length = load32(e + 8);
      }
    }
    if (vr == EVR_SQ || length == 0xFFFFFFFFu) return false;
    if (length > file.size - at - header) return false;
    parsed += Toolkit::kParsedObjectBytes + length;
    if (parsed > parsedMaximum) return false;
    if (at == kStart && group == 0x0002 && element == 0x0000 && length >= 4) {
      uint8_t value[4];
      if (!file.Read(at + header, value, 4)) return false;
      groupEnd = at + header + length + load32(value);
    }
    at += header + length;
  }
  return true;
}

// Where the data set of a file starts and its transfer syntax, found the way
// DCMTK finds them: after the meta group, in the syntax it names; without a
// preamble at the start. Without a syntax named: explicit VR little endian
// when the first element shows a VR (or big endian, which the caller tries
// when the data do not read as little endian), else implicit VR.
bool LocateDataSet(const Toolkit::FileStart& file, uint64_t* offset, E_TransferSyntax* syntax) {
  // The start of the file, in which the meta group is read: the bytes the
  // caller holds when they reach that far, else read.
  const size_t headLength = static_cast<size_t>(std::min<uint64_t>(file.size, 64u << 10));
  std::vector<char> read;
  const char* head = reinterpret_cast<const char*>(file.start);
  if (file.HeldFrom(0) < headLength) {
    read.resize(headLength);
    if (!file.Read(0, read.data(), headLength)) return false;
    head = read.data();
  }
  // Explicit VR little endian when the element at `at` shows a VR, else implicit.
  const auto guess = [&](uint64_t at) {
    char element[6] = {};
    const bool got = at + 6 <= headLength ? (memcpy(element, head + at, 6), true) : file.Read(at, element, 6);
    return got && isupper(static_cast<unsigned char>(element[4])) && isupper(static_cast<unsigned char>(element[5]))
               ? EXS_LittleEndianExplicit
               : EXS_LittleEndianImplicit;
  };
  if (headLength < 132 || memcmp(head + 128, "DICM", 4) != 0) {
    // A bare data set.
    *offset = 0;
    *syntax = guess(0);
    return true;
  }
  if (!MetaValuesFitTheFile(file, MetaParsedMaximum())) return false;
  // Whether the group was read (true), and whether DCMTK reported no error
  // (`clean`): it reports a meta group without (0002,0010) as missing,
  // though it read the group whole, and the data set starts where the
  // reading stopped.
  const auto readMeta = [&](DcmInputStream& in, DcmFileFormat& meta, bool& clean) {
    meta.setReadMode(ERM_metaOnly);
    meta.transferInit();
    const OFCondition result = meta.read(in);
    meta.transferEnd();
    clean = result.good();
    return clean || (meta.getMetaInfo()->card() > 0 && !meta.getMetaInfo()->tagExists(DCM_TransferSyntaxUID));
  };
  // The group read from the start counts when it is the whole file, or the
  // read ended within it without an error; otherwise (a group longer than
  // the start, or one the start cuts short, which DCMTK may report as a
  // group without a syntax) it is read from the whole file, through the
  // descriptor, never the name.
  DcmInputBufferStream start;
  start.setBuffer(head, static_cast<offile_off_t>(headLength));
  if (headLength == file.size) start.setEos();
  std::unique_ptr<DcmFileFormat> meta(new DcmFileFormat);
  bool clean = false;
  bool metaRead = readMeta(start, *meta, clean);
  uint64_t end = static_cast<uint64_t>(start.tell());
  if (headLength < file.size && !(clean && end < headLength)) {
    FileStartStream in(file);
    meta.reset(new DcmFileFormat);
    metaRead = readMeta(in, *meta, clean);
    end = static_cast<uint64_t>(in.tell());
  }
  if (!metaRead) return false;
  *offset = end;
  OFString uid;
  *syntax = meta->getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid).good()
                ? DcmXfer(uid.c_str()).getXfer()
                : guess(*offset);
  return *syntax != EXS_Unknown;
}

// The file a path names, open for reading as long as it lives, and its length.
struct PathFile {
  explicit PathFile(const std::string& path)
      : fd(Platform::OpenFile(path.c_str(), Platform::OpenMode::ReadOnly)) {
    if (fd.get() >= 0 && !Platform::FileLength(fd.get(), size)) size = 0;
  }
  Toolkit::FileStart Start() const {
    Toolkit::FileStart start;
    start.fd = fd.get();
    start.size = size;
    return start;
  }
  Platform::FileDescriptor fd;
  uint64_t size = 0;
};

}  // namespace

namespace {

// The parsed form of an opened file's data set, bounded as a received one's:
// values up to `loadedValueBytes` (those DCMTK loads at the open) counted.
Toolkit::ParsedForm FileForm(uint64_t loadedValueBytes) {
  State& state = State::Get();
  Toolkit::ParsedForm form;
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  form.maximumBytes = static_cast<uint64_t>(state.receiveParsedMaximum);
  form.loadedValueBytes = loadedValueBytes;
  return form;
}

}  // namespace

// DCMTK reads nested sequences by recursion: their depth is measured first,
// in the bytes DCMTK will read, and the memory its parse will take counted
// (values past 4 KiB stay in the file, except in a deflated data set, whose
// values DCMTK loads all).
MC_STATUS Toolkit::RefuseDeepFile(const FileStart& file, const std::string& name) {
  uint64_t offset = 0;
  E_TransferSyntax syntax = EXS_Unknown;
  if (file.fd < 0 || !LocateDataSet(file, &offset, &syntax)) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Upto_Tag: %C refused: no data set found\n", name.c_str());
    return MC_INVALID_MESSAGE_RECEIVED;
  }
  std::string detail;
  const uint64_t loaded = DcmXfer(syntax).getStreamCompression() == ESC_none ? Toolkit::kLargeValueBytes : UINT64_MAX;
  Toolkit::ParsedForm form = FileForm(loaded);
  Toolkit::NestingVerdict nesting =
      Toolkit::ScanDataSetNesting(file, offset, syntax, Toolkit::kMaximumFileNesting, &detail, &form);
  if (nesting == Toolkit::NestingVerdict::MALFORMED && offset == 0 && syntax == EXS_LittleEndianExplicit) {
    form = FileForm(loaded);
    nesting =
        Toolkit::ScanDataSetNesting(file, 0, EXS_BigEndianExplicit, Toolkit::kMaximumFileNesting, &detail, &form);
  }
  if (nesting != Toolkit::NestingVerdict::WITHIN) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Upto_Tag: %C refused: %C\n", name.c_str(), detail.c_str());
    return MC_INVALID_MESSAGE_RECEIVED;
  }
  return MC_NORMAL_COMPLETION;
}

MC_STATUS Toolkit::RefuseDeepFile(const std::string& path, const std::string& name) {
  const PathFile file(path);
  return RefuseDeepFile(file.Start(), name);
}

namespace {

// The file's object becomes `format`, read in `syntax`.
void TakeFormat(State& state, Object& object, std::unique_ptr<DcmFileFormat> format, E_TransferSyntax syntax) {
  Toolkit::DecodeUnknownValues(format->getDataset());
  // Loaded now, before anything writes them (DCMTK would write them empty);
  // one that cannot be is tried again, and refused, when it is written.
  (void)Toolkit::LoadValuesEndingInPartOfAUnit(*format->getDataset());
  if (const char* uid = DcmXfer(syntax).getXferID()) object.syntax = Toolkit::FromUid(uid);
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    Toolkit::EraseViews(state, object);
  }
  object.format = std::move(format);
  object.walkPosition = nullptr;
  object.nextValue.clear();
}

}  // namespace

// A deflated file costs what a received deflated data set does: its data
// set is inflated (counted as it inflates, against a received request's
// bound) into memory up to the receive's memory hold and past it into a
// spill file, where its large values then stay; measured; then read.
// DCMTK's own read of it held the whole inflated data set in memory.
MC_STATUS Toolkit::OpenDeflatedFile(Object& object, const FileStart& file, uint64_t offset, unsigned long tag) {
  State& state = State::Get();
  Toolkit::ReceivePolicy policy;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    policy.folder = state.tempDirectory;
    policy.memoryTotalBytes = static_cast<uint64_t>(state.receiveMemoryTotal);
  }
  Toolkit::ReceivedDataSet inflated;
  std::string detail;
  // Measured as it inflates first (its large values taken as left in a
  // file): one past the bound is refused before a byte of it is written.
  Toolkit::ParsedForm early = FileForm(policy.largeValueBytes);
  const Toolkit::NestingVerdict measured = Toolkit::ScanDataSetNesting(
      file, offset, EXS_DeflatedLittleEndianExplicit, Toolkit::kMaximumFileNesting, &detail, &early);
  if (measured == Toolkit::NestingVerdict::TOO_LARGE || measured == Toolkit::NestingVerdict::TOO_DEEP) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Upto_Tag: %C refused: %C\n", object.fileName.c_str(), detail.c_str());
    return MC_INVALID_MESSAGE_RECEIVED;
  }
  detail.clear();
  const Toolkit::Parse verdict = Toolkit::InflateDataSet(file, offset, policy, inflated, detail);
  if (verdict == Toolkit::Parse::READ) {
    const bool spilled = !inflated.file.empty();
    Toolkit::ParsedForm form = FileForm(spilled ? policy.largeValueBytes : UINT64_MAX);
    const Toolkit::NestingVerdict nesting =
        spilled ? Toolkit::ScanDataSetNesting(inflated.file.Descriptor(), inflated.file.Size(), EXS_LittleEndianExplicit,
                                              Toolkit::kMaximumFileNesting, &detail, kScanBufferBytes, &form)
                : Toolkit::ScanDataSetNesting(inflated.bytes.data(), inflated.bytes.size(), EXS_LittleEndianExplicit,
                                              Toolkit::kMaximumFileNesting, &detail, nullptr, &form);
    if (nesting != Toolkit::NestingVerdict::WITHIN) {
      CALPENO_LOG(LM_WARNING, "MC_Open_File_Upto_Tag: %C refused: %C\n", object.fileName.c_str(), detail.c_str());
      return MC_INVALID_MESSAGE_RECEIVED;
    }
  }
  if (verdict != Toolkit::Parse::READ) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Upto_Tag: %C refused: %C\n", object.fileName.c_str(), detail.c_str());
    return verdict == Toolkit::Parse::REFUSED ? MC_INVALID_MESSAGE_RECEIVED : MC_SYSTEM_ERROR;
  }
  std::unique_ptr<DcmFileFormat> format(new DcmFileFormat);
  {
    FileStartStream in(file);
    format->setReadMode(ERM_metaOnly);
    format->transferInit();
    format->read(in);
    format->transferEnd();
  }
  DcmDataset* dataset = format->getDataset();
  dataset->clear();
  OFCondition read;
  std::unique_ptr<DcmInputStream> in;
  DcmInputBufferStream memory;
  if (!inflated.file.empty()) {
    in = inflated.file.NewInputStream();
  } else {
    memory.setBuffer(inflated.bytes.data(), static_cast<offile_off_t>(inflated.bytes.size()));
    memory.setEos();
  }
  dataset->transferInit();
  read = dataset->readUntilTag(in ? *in : static_cast<DcmInputStream&>(memory), EXS_LittleEndianExplicit, EGL_noChange,
                               policy.largeValueBytes, Toolkit::ToTagKey(tag));
  dataset->transferEnd();
  if (in && read.good()) Toolkit::SpillFile::PadOddValues(*dataset, EXS_LittleEndianExplicit);
  if (read.bad()) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Upto_Tag: %C refused: %C\n", object.fileName.c_str(), read.text());
    return MC_INVALID_MESSAGE_RECEIVED;
  }
  TakeFormat(state, object, std::move(format), EXS_DeflatedLittleEndianExplicit);
  return MC_NORMAL_COMPLETION;
}

bool Toolkit::IsDeflatedFile(const FileStart& file, uint64_t& offset) {
  E_TransferSyntax located = EXS_Unknown;
  return LocateDataSet(file, &offset, &located) && DcmXfer(located).getStreamCompression() == ESC_zlib;
}

namespace {

// Reads the file at `path` into a file object, up to `tag`.
MC_STATUS OpenFileWithin(State& state, const std::shared_ptr<Object>& object, const std::string& path,
                         unsigned long tag) {
  uint64_t offset = 0;
  const PathFile file(path);
  if (file.fd.get() >= 0 && Toolkit::IsDeflatedFile(file.Start(), offset))
    return Toolkit::OpenDeflatedFile(*object, file.Start(), offset, tag);
  const MC_STATUS deep = Toolkit::RefuseDeepFile(file.Start(), object->fileName);
  if (deep != MC_NORMAL_COMPLETION) return deep;
  std::unique_ptr<DcmFileFormat> format(new DcmFileFormat);
  const OFCondition read = format->loadFileUntilTag(path.c_str(), EXS_Unknown, EGL_noChange, Toolkit::kLargeValueBytes,
                                                    ERM_autoDetect, Toolkit::ToTagKey(tag));
  if (read.bad()) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Upto_Tag: %C refused: %C\n", object->fileName.c_str(), read.text());
    return MC_INVALID_MESSAGE_RECEIVED;
  }
  const E_TransferSyntax original = format->getDataset()->getOriginalXfer();
  TakeFormat(state, *object, std::move(format), original);
  return MC_NORMAL_COMPLETION;
}

// The same, memory DCMTK cannot have while it reads (std::bad_alloc)
// refusing the file in place of ending the process.
MC_STATUS OpenFileUptoTag(State& state, const std::shared_ptr<Object>& object, const std::string& path,
                          unsigned long tag) {
  try {
    return OpenFileWithin(state, object, path, tag);
  } catch (const std::bad_alloc&) {
    CALPENO_LOG(LM_WARNING, "MC_Open_File_Upto_Tag: %C refused: DCMTK could not allocate the memory to read it\n",
                object->fileName.c_str());
    return MC_INVALID_MESSAGE_RECEIVED;
  }
}

}  // namespace

MC_STATUS MC_Open_File_Upto_Tag(int applicationId, int fileId, unsigned long tag) {
  State& state = State::Get();
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.applications.count(applicationId)) return MC_INVALID_APPLICATION_ID;
  }
  std::shared_ptr<Object> object = state.Find(fileId, Object::FILE);
  if (!object) return MC_INVALID_FILE_ID;
  return OpenFileUptoTag(state, object, object->fileName, tag);
}

MC_STATUS MC_Open_File(int applicationId, int fileId) {
  return MC_Open_File_Upto_Tag(applicationId, fileId, 0xFFFFFFFFul);
}

MC_STATUS MC_Open_File_From_Buffer(int applicationId, int fileId, const void* data, size_t length) {
  if (!data && length) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::string folder;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.applications.count(applicationId)) return MC_INVALID_APPLICATION_ID;
    folder = state.tempDirectory;
  }
  std::shared_ptr<Object> object = state.Find(fileId, Object::FILE);
  if (!object) return MC_INVALID_FILE_ID;
  // The bytes go to a file of the object's own, from which its large values
  // are read when they are written out.
  if (folder.empty()) folder = "/tmp";
  std::string pattern = folder + "/calpeno-stream-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return MC_SYSTEM_ERROR;
  Toolkit::TemporaryFile copy{std::string(name.data())};
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t wrote = ::write(fd, bytes + done, length - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  if (::close(fd) != 0 || done != length) return MC_DISK_WRITE_FAILURE;
  const MC_STATUS status = OpenFileUptoTag(state, object, copy.Path(), 0xFFFFFFFFul);
  if (status == MC_NORMAL_COMPLETION) object->receivedFile = copy.Keep();
  return status;
}

MC_STATUS MC_File_To_Message(int fileId) {
  std::shared_ptr<Object> object = State::Get().Find(fileId, Object::FILE);
  if (!object) return MC_INVALID_FILE_ID;
  object->kind = Object::MESSAGE;
  return MC_NORMAL_COMPLETION;
}

void Toolkit::RegisterCodecs() {
  static std::once_flag codecs;
  std::call_once(codecs, [] {
    DcmRLEDecoderRegistration::registerCodecs();
    DcmRLEEncoderRegistration::registerCodecs();
  });
}

MC_STATUS MC_Duplicate_Message(int sourceId, int* copyId, TRANSFER_SYNTAX syntax) {
  if (!copyId) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::shared_ptr<Object> source = state.Find(sourceId);
  if (!source || !source->format || (source->kind != Object::MESSAGE && source->kind != Object::FILE))
    return MC_INVALID_MESSAGE_ID;
  const E_TransferSyntax xfer = Toolkit::ToDcmtk(syntax);
  if (xfer == EXS_Unknown) return MC_INVALID_TRANSFER_SYNTAX;
  Toolkit::RegisterCodecs();
  auto copy = std::make_shared<Object>();
  copy->kind = Object::MESSAGE;
  copy->format.reset(new DcmFileFormat(*source->format));
  copy->serviceName = source->serviceName;
  copy->command = source->command;
  copy->syntax = syntax;
  DcmDataset* dataset = copy->format->getDataset();
  const bool converted = dataset->chooseRepresentation(xfer, nullptr).good();
  if (!converted || !dataset->canWriteXfer(xfer)) return MC_INVALID_TRANSFER_SYNTAX;
  *copyId = state.Add(copy);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Message_To_File(int messageId, const char* fileName) {
  if (!fileName) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = State::Get().Find(messageId);
  if (!object || (object->kind != Object::MESSAGE && object->kind != Object::FILE)) return MC_INVALID_MESSAGE_ID;
  object->kind = Object::FILE;
  object->fileName = fileName;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Write_File(int fileId, int /*reserved*/, void* userInfo, MC_FileWriter writer) {
  return Toolkit::WriteFile(fileId, userInfo, writer, -1);
}

MC_STATUS Toolkit::WriteFile(int fileId, void* userInfo, MC_FileWriter writer, int descriptor) {
  if (!writer) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = State::Get().Find(fileId, Object::FILE);
  if (!object) return MC_INVALID_FILE_ID;
  DcmMetaInfo* meta = object->format->getMetaInfo();
  DcmDataset* dataset = object->format->getDataset();
  E_TransferSyntax xfer = EXS_LittleEndianExplicit;
  OFString syntaxUid;
  if (!dataset->isEmpty()) {
    if (meta->findAndGetOFString(DCM_TransferSyntaxUID, syntaxUid).bad()) return MC_INVALID_TRANSFER_SYNTAX;
    xfer = DcmXfer(syntaxUid.c_str()).getXfer();
    if (xfer == EXS_Unknown) return MC_INVALID_TRANSFER_SYNTAX;
  }
  CompleteMetaGroup(meta);
  std::vector<char> name(object->fileName.begin(), object->fileName.end());
  name.push_back('\0');
  SinkConsumer consumer([&](const char* data, int size, int isFirst, int isLast) {
    return writer(name.data(), userInfo, size, const_cast<char*>(data), isFirst, isLast);
  });
  SinkStream stream(&consumer);
  char preamble[132] = {};
  memcpy(preamble + 128, "DICM", 4);
  stream.write(preamble, sizeof preamble);
  for (DcmObject* o = meta->nextInContainer(nullptr); o; o = meta->nextInContainer(o)) {
    const MC_STATUS status = WriteObject(o, stream, consumer, EXS_LittleEndianExplicit, nullptr, EncodingFor(o));
    if (status != MC_NORMAL_COMPLETION) return status;
  }
  if (!dataset->isEmpty()) {
    if (!Toolkit::LoadValuesEndingInPartOfAUnit(*dataset) || !Toolkit::LoadValuesPaddedWhenWritten(*dataset))
      return UnloadableValue("MC_Write_File", fileId);
    DcmWriteCache cache;
    const E_TransferSyntax original = dataset->getOriginalXfer();
    // Values a spill file holds are copied from it into the file, element by
    // element, as the whole write would write them.
    bool copying = false;
    int from = -1;
    uint64_t offset = 0;
    for (DcmObject* o = dataset->nextInContainer(nullptr); descriptor >= 0 && o && !copying;
         o = dataset->nextInContainer(o))
      copying = SpilledValue(o, original, xfer, from, offset);
    const E_EncodingType encoding = EncodingFor(dataset);
    if (copying) {
      dataset->computeGroupLengthAndPadding(GroupLengthsFor(encoding), EPD_noChange, xfer, encoding, 0, 0, 0);
      for (DcmObject* o = dataset->nextInContainer(nullptr); o; o = dataset->nextInContainer(o)) {
        const MC_STATUS status = WriteObjectCopying(o, stream, consumer, xfer, &cache, encoding, original, descriptor);
        if (status != MC_NORMAL_COMPLETION) return status;
      }
    } else {
      dataset->transferInit();
      OFCondition result = dataset->write(stream, xfer, encoding, &cache, GroupLengthsFor(encoding));
      dataset->transferEnd();
      if (consumer.Status() != MC_NORMAL_COMPLETION) return consumer.Status();
      if (result.bad()) return MC_CALLBACK_CANNOT_COMPLY;
    }
  }
  return FinishWrite(stream, consumer, !dataset->isEmpty() && DcmXfer(xfer).getStreamCompression() != ESC_none);
}

namespace {

// The group lengths a whole write of the message would give (GroupLengthsFor:
// counted anew, or left out of a deep data set), counted before a part of
// it is written. While a write of the pixel data is under way (a
// call-back handed its blocks writes the front of the same file), the pixel
// element is kept out of the count: DCMTK walks its fragments to measure
// them, and the walk would lose the outer write's place among them (the
// file then ended after the fragments written so far). Its group's length
// stays as the outer write counted it; nothing in that group changes
// meanwhile.
void CountGroupLengths(Object& object, E_TransferSyntax xfer, E_EncodingType encoding) {
  DcmDataset* dataset = object.format->getDataset();
  const E_GrpLenEncoding groupLengths = GroupLengthsFor(encoding);
  DcmElement* pixels = nullptr;
  if (!object.pixelsBeingWritten || dataset->findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels) {
    dataset->computeGroupLengthAndPadding(groupLengths, EPD_noChange, xfer, encoding, 0, 0, 0);
    return;
  }
  Uint32 pixelGroupLength = 0;
  const bool hasPixelGroupLength = dataset->findAndGetUint32(DcmTagKey(0x7FE0, 0x0000), pixelGroupLength).good();
  dataset->remove(pixels);
  dataset->computeGroupLengthAndPadding(groupLengths, EPD_noChange, xfer, encoding, 0, 0, 0);
  dataset->insert(pixels);
  if (!hasPixelGroupLength || groupLengths != EGL_recalcGL) return;
  DcmElement* length = nullptr;
  if (dataset->findAndGetElement(DcmTagKey(0x7FE0, 0x0000), length, OFFalse).good() && length)
    length->putUint32(pixelGroupLength);
  else
    dataset->putAndInsertUint32(DcmTagKey(0x7FE0, 0x0000), pixelGroupLength);
}

// Loads the values DCMTK pads as it writes (Toolkit::PaddedWhenWritten)
// in the top-level elements a write of the range counts: those it writes,
// and those of a group whose length it computes. Pixel data whose write is
// under way is left as it stands (CountGroupLengths leaves it out).
bool LoadPaddedValuesCounted(Object& object, unsigned long startTag, unsigned long endTag) {
  DcmDataset* dataset = object.format->getDataset();
  std::vector<bool> groupLength(0x10000);
  for (DcmObject* o = dataset->nextInContainer(nullptr); o; o = dataset->nextInContainer(o))
    if (o->getETag() == 0x0000) groupLength[o->getGTag()] = true;
  for (DcmObject* o = dataset->nextInContainer(nullptr); o; o = dataset->nextInContainer(o)) {
    const unsigned long tag = (static_cast<unsigned long>(o->getGTag()) << 16) | o->getETag();
    const bool written = tag >= startTag && tag <= endTag && o->getGTag() != 0x0002;
    if (!written && !groupLength[o->getGTag()]) continue;
    if (object.pixelsBeingWritten && o->getTag() == DCM_PixelData) continue;
    if (!Toolkit::LoadValuesPaddedWhenWritten(*o)) return false;
  }
  return true;
}

}  // namespace

MC_STATUS MC_Message_To_Stream(int messageId, unsigned long startTag, unsigned long endTag, TRANSFER_SYNTAX syntax,
                               void* userInfo, MC_StreamWriter writer) {
  if (!writer) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = State::Get().Find(messageId);
  if (!object || (object->kind != Object::MESSAGE && object->kind != Object::FILE)) return MC_INVALID_MESSAGE_ID;
  const E_TransferSyntax xfer = Toolkit::ToDcmtk(syntax);
  if (xfer == EXS_Unknown) return MC_INVALID_TRANSFER_SYNTAX;
  SinkConsumer consumer([&](const char* data, int size, int isFirst, int isLast) {
    return writer(messageId, userInfo, size, const_cast<char*>(data), isFirst, isLast);
  });
  SinkStream stream(&consumer);
  // A deflated syntax compresses the attributes as one stream.
  const bool compressed = DcmXfer(xfer).getStreamCompression() != ESC_none;
  if (compressed && stream.installCompressionFilter(DcmXfer(xfer).getStreamCompression()).bad())
    return MC_INVALID_TRANSFER_SYNTAX;
  DcmDataset* dataset = object->format->getDataset();
  if (!Toolkit::LoadValuesEndingInPartOfAUnit(*dataset)) return UnloadableValue("MC_Message_To_Stream", messageId);
  if (!LoadPaddedValuesCounted(*object, startTag, endTag)) return UnloadableValue("MC_Message_To_Stream", messageId);
  DcmWriteCache cache;
  const bool withPixels = startTag <= 0x7FE00010UL && endTag >= 0x7FE00010UL;
  // Each part of a data set is written as a whole write of it writes that
  // part (the parts of one object put together are the object's file): one
  // encoding of sequence lengths for the whole data set, and its group
  // lengths, where it has them, computed over the whole.
  const E_EncodingType encoding = EncodingFor(dataset);
  CountGroupLengths(*object, xfer, encoding);
  struct PixelWrite {
    Object& object;
    const bool outer;
    PixelWrite(Object& o, bool withPixels) : object(o), outer(withPixels && !o.pixelsBeingWritten) {
      if (outer) object.pixelsBeingWritten = true;
    }
    ~PixelWrite() {
      if (outer) object.pixelsBeingWritten = false;
    }
  } pixelWrite(*object, withPixels);
  for (DcmObject* o = dataset->nextInContainer(nullptr); o; o = dataset->nextInContainer(o)) {
    const unsigned long tag = (static_cast<unsigned long>(o->getGTag()) << 16) | o->getETag();
    if (tag < startTag || tag > endTag || o->getGTag() == 0x0002) continue;
    const MC_STATUS status = WriteObject(o, stream, consumer, xfer, &cache, encoding);
    if (status != MC_NORMAL_COMPLETION) return status;
  }
  return FinishWrite(stream, consumer, compressed);
}

MC_STATUS MC_Get_Pixel_Data_Length(int messageId, uint64_t* length) {
  if (!length) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = State::Get().Find(messageId);
  if (!object || !object->format) return MC_INVALID_MESSAGE_ID;
  DcmElement* pixels = nullptr;
  *length = 0;
  if (object->format->getDataset()->findAndGetElement(DCM_PixelData, pixels, OFFalse).good() && pixels)
    *length = pixels->getLength();
  return MC_NORMAL_COMPLETION;
}

// ---- DICOMDIR ----

namespace {

const char* const kRecordTypes[] = {"PATIENT", "STUDY", "SERIES", "IMAGE", "OVERLAY", "MODALITY LUT",
                                    "VOI LUT", "CURVE", "TOPIC", "VISIT", "RESULTS", "INTERPRETATION",
                                    "STUDY COMPONENT", "STORED PRINT", "RT DOSE", "RT STRUCTURE SET",
                                    "RT PLAN", "RT TREAT RECORD", "PRESENTATION", "WAVEFORM", "SR DOCUMENT",
                                    "KEY OBJECT DOC", "SPECTROSCOPY", "RAW DATA", "REGISTRATION", "FIDUCIAL",
                                    "HANGING PROTOCOL", "ENCAP DOC", "HL7 STRUC DOC", "VALUE MAP", "STEREOMETRIC",
                                    "PALETTE", "IMPLANT", "MEASUREMENT", "SURFACE", "PRIVATE"};

MC_STATUS CopySequence(State& state, DcmItem* target, uint32_t tag, const std::vector<int>& ids, int depth) {
  std::unique_ptr<DcmSequenceOfItems> sequence(new DcmSequenceOfItems(Toolkit::ToTagKey(tag)));
  for (int id : ids) {
    std::shared_ptr<Object> child = state.Find(id, Object::ITEM);
    if (!child) return MC_INVALID_MESSAGE_ID;
    MC_STATUS status = MC_NORMAL_COMPLETION;
    DcmItem* copy = Toolkit::CopyItem(state, *child, depth + 1, &status);
    if (!copy) return status;
    sequence->insert(copy);
  }
  return target->insert(sequence.release(), OFTrue).good() ? MC_NORMAL_COMPLETION : MC_SYSTEM_ERROR;
}

}  // namespace

DcmItem* Toolkit::CopyItem(State& state, Object& item, int depth, MC_STATUS* status) {
  if (depth > 16) {  // an item that (indirectly) refers to itself
    *status = MC_INVALID_PARAMETER;
    return nullptr;
  }
  DcmItem* values = item.DataSet();
  if (!values) {
    *status = MC_INVALID_MESSAGE_ID;
    return nullptr;
  }
  std::unique_ptr<DcmItem> copy(new DcmItem(*values));
  for (const auto& reference : item.itemReferences) {
    *status = CopySequence(state, copy.get(), reference.first, reference.second, depth);
    if (*status != MC_NORMAL_COMPLETION) return nullptr;
  }
  return copy.release();
}


MC_STATUS MC_DDH_Create(const char* path, const char* fileSetId, int /*templateId*/, int* directoryId) {
  if (!path || !directoryId) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  // Built under a name of its own and renamed over the path by MC_DDH_Update,
  // so that an existing DICOMDIR stays whole until the new one is complete.
  auto object = std::make_shared<Object>();
  object->kind = Object::DIRECTORY;
  object->fileName = std::string(path) + ".new";
  object->serviceName = path;
  unlink(object->fileName.c_str());
  object->directory.reset(new DcmDicomDir(object->fileName.c_str(), fileSetId ? fileSetId : ""));
  if (object->directory->error().bad()) return MC_SYSTEM_ERROR;
  *directoryId = state.Add(object);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_DDH_Add_Record(int parentId, const char* recordType, int* recordId) {
  if (!recordType || !recordId) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::shared_ptr<Object> parent = state.Find(parentId);
  if (!parent || (parent->kind != Object::DIRECTORY && parent->kind != Object::RECORD)) return MC_INVALID_FILE_ID;
  bool known = false;
  for (const char* type : kRecordTypes) known = known || strcasecmp(type, recordType) == 0;
  if (!known) return MC_INVALID_RECORD_TYPE;
  DcmDirectoryRecord* parentRecord =
      parent->kind == Object::DIRECTORY ? &parent->directory->getRootRecord() : parent->record;
  std::string type(recordType);
  for (char& c : type) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  DcmDirectoryRecord* record = new DcmDirectoryRecord(type.c_str(), nullptr, OFFilename());
  if (record->error().bad() || parentRecord->insertSub(record).bad()) {
    delete record;
    return MC_SYSTEM_ERROR;
  }
  auto object = std::make_shared<Object>();
  object->kind = Object::RECORD;
  object->record = record;
  object->recordParent = parentRecord;
  object->directoryId = parent->kind == Object::DIRECTORY ? parentId : parent->directoryId;
  *recordId = state.Add(object);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_DDH_Copy_Values(int sourceId, int recordId, const unsigned long* tags) {
  if (!tags) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::shared_ptr<Object> source = state.Find(sourceId);
  if (!source || !source->format) return MC_INVALID_MESSAGE_ID;
  std::shared_ptr<Object> target = state.Find(recordId, Object::RECORD);
  if (!target) return MC_INVALID_FILE_ID;
  // Copies into a scratch item first, so that a refused value leaves the record as it was.
  DcmItem scratch;
  for (const unsigned long* tag = tags; *tag; ++tag) {
    auto reference = source->itemReferences.find(static_cast<uint32_t>(*tag));
    if (reference != source->itemReferences.end()) {
      const MC_STATUS status = CopySequence(state, &scratch, reference->first, reference->second, 0);
      if (status != MC_NORMAL_COMPLETION) return status;
      continue;
    }
    DcmElement* element = nullptr;
    if (source->Values(*tag)->findAndGetElement(Toolkit::ToTagKey(*tag), element, OFFalse).bad() || !element)
      return MC_ATTRIBUTE_NOT_FOUND;
    scratch.insert(OFstatic_cast(DcmElement*, element->clone()), OFTrue);
  }
  for (DcmObject* o = scratch.nextInContainer(nullptr); o; o = scratch.nextInContainer(o))
    target->record->insert(OFstatic_cast(DcmElement*, o->clone()), OFTrue);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_DDH_Delete_Record(int recordId) {
  State& state = State::Get();
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    auto it = state.objects.find(recordId);
    if (it == state.objects.end() || it->second->kind != Object::RECORD) return MC_INVALID_FILE_ID;
    object = it->second;
    state.objects.erase(it);
    // The whole subtree goes with it (its records are freed with it): each
    // pass drops the ids whose parent went in an earlier pass, until a pass
    // drops none.
    std::set<DcmItem*> gone{object->record};
    for (bool dropped = true; dropped;) {
      dropped = false;
      for (auto r = state.objects.begin(); r != state.objects.end();) {
        if (r->second->kind == Object::RECORD && gone.count(r->second->recordParent)) {
          gone.insert(r->second->record);
          r = state.objects.erase(r);
          dropped = true;
        } else {
          ++r;
        }
      }
    }
  }
  auto* parent = static_cast<DcmDirectoryRecord*>(object->recordParent);
  DcmDirectoryRecord* removed = parent->removeSub(object->record);
  delete removed;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_DDH_Update(int directoryId) {
  std::shared_ptr<Object> object = State::Get().Find(directoryId, Object::DIRECTORY);
  if (!object) return MC_INVALID_FILE_ID;
  if (object->directory->write(EXS_LittleEndianExplicit, EET_UndefinedLength, EGL_withoutGL).bad())
    return MC_DISK_WRITE_FAILURE;
  // On disk before it takes the path's name, and the name flushed before success.
  if (!Platform::SyncFile(object->fileName) || !Platform::RenameDurably(object->fileName, object->serviceName))
    return MC_DISK_WRITE_FAILURE;
  object->fileName.clear();
  return MC_NORMAL_COMPLETION;
}
