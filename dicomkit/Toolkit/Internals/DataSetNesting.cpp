#include "dicomkit/Toolkit/Internals/DataSetNesting.h"

#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dicomkit/Toolkit/Internals/UnknownValues.h"
#include "dicomkit/Toolkit/Internals/ValueUnits.h"
#include "dicomkit/Toolkit/McToolkit.h"
#include "dicomkit/Toolkit/ReceiveLimits.h"
#include "platform/FileAccess.h"

namespace Toolkit {

namespace {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000;
constexpr uint16_t kItemDelimitation = 0xE00D;
constexpr uint16_t kSequenceDelimitation = 0xE0DD;

// What DCMTK holds for a value it leaves in the file beside the element:
// the stream it is read from when asked for, and the allocation of the
// value once loaded (measured: some 70 bytes).
constexpr uint64_t kValueLeftInFileBytes = 128;

// The longest private creator taken: 64 characters and as much padding.
constexpr uint32_t kLongestPaddedCreator = 2 * kLongestPrivateCreator;

// The work DCMTK may do to place the elements it parses (see Placed): this
// many steps for each byte it walks (values skipped do not count), and
// this many for any data set. A sound object places each element in a step
// or a few; a shape built to make DCMTK walk its lists again and again
// (elements in descending order, a tag repeated after many others, private
// elements under many creators) needs steps that grow with the square of
// its bytes.
constexpr uint64_t kPlacingStepsPerByte = 16;
constexpr uint64_t kPlacingSteps = uint64_t{1} << 22;

// Bytes of the data set in order, read or skipped; false once they end.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Read(uint8_t* out, size_t count) = 0;
  virtual bool Skip(uint64_t count) = 0;
  uint64_t Position() const { return position_; }

 protected:
  uint64_t position_ = 0;
};

// A source of raw bytes that a decoder can be stacked on.
class RawSource : public Source {
 public:
  // Raw bytes for a decoder stacked on this source; 0 at the end.
  virtual size_t ReadSome(uint8_t* out, size_t capacity) = 0;
};

class FileSource : public RawSource {
 public:
  explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), owned_(true) {
    struct stat info;
    if (fd_ >= 0 && fstat(fd_, &info) == 0) size_ = static_cast<uint64_t>(info.st_size);
  }
  // The first `size` bytes of a file the caller holds open: read at offsets
  // of the scan's own, so the descriptor's position is neither used nor moved.
  FileSource(int fd, uint64_t size, size_t bufferBytes)
      : fd_(fd), owned_(false), size_(size), buffer_(std::max<size_t>(bufferBytes, 1)) {}
  // The same, its bytes the caller holds in memory taken from there.
  FileSource(const FileStart& file, size_t bufferBytes) : FileSource(file.fd, file.size, bufferBytes) {
    start_ = file.start;
    held_ = file.HeldFrom(0);
    sender_ = file.sender;
  }
  ~FileSource() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool Open() const { return fd_ >= 0; }

  bool Read(uint8_t* out, size_t count) override {
    while (count > 0) {
      if (next_ == filled_ && !Fill()) return false;
      const size_t take = std::min(count, filled_ - next_);
      memcpy(out, bytes_ + next_, take);
      next_ += take;
      out += take;
      count -= take;
      position_ += take;
    }
    return true;
  }

  bool Skip(uint64_t count) override {
    const uint64_t buffered = filled_ - next_;
    if (count <= buffered) {
      next_ += static_cast<size_t>(count);
      position_ += count;
      return true;
    }
    const uint64_t target = position_ + count;
    if (target > size_) return false;
    next_ = filled_ = 0;
    position_ = filePosition_ = target;
    return true;
  }

  size_t ReadSome(uint8_t* out, size_t capacity) override {
    if (next_ == filled_ && !Fill()) return 0;
    const size_t take = std::min(capacity, filled_ - next_);
    memcpy(out, bytes_ + next_, take);
    next_ += take;
    position_ += take;
    return take;
  }

 private:
  // Reads no further than the size taken at the start, and nothing the
  // caller holds.
  bool Fill() {
    if (filePosition_ >= size_) return false;
    if (filePosition_ < held_) {
      bytes_ = start_ + filePosition_;
      next_ = 0;
      filled_ = static_cast<size_t>(std::min<uint64_t>(held_ - filePosition_, SIZE_MAX));
      filePosition_ += filled_;
      return true;
    }
    bytes_ = buffer_.data();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), size_ - filePosition_));
    for (;;) {
      const ssize_t got = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(filePosition_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      if (sender_ && !MC_Held_File_Read(*sender_, filePosition_, buffer_.data(), static_cast<uint64_t>(got)))
        return false;
      next_ = 0;
      filled_ = static_cast<size_t>(got);
      filePosition_ += filled_;
      return true;
    }
  }

  int fd_;
  bool owned_;
  uint64_t size_ = 0;
  uint64_t filePosition_ = 0;  // where the next fill reads
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kScanBufferBytes);
  const uint8_t* start_ = nullptr;  // the bytes the caller holds, `held_` of them
  uint64_t held_ = 0;
  const MC_HeldFile* sender_ = nullptr;  // records the reads (FileStart::sender)
  const uint8_t* bytes_ = nullptr;  // the bytes filled: in buffer_, or the caller's
  size_t next_ = 0;
  size_t filled_ = 0;
};

// The bytes of a data set held in memory.
class MemorySource : public RawSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Read(uint8_t* out, size_t count) override {
    if (count > size_ - position_) return false;
    memcpy(out, data_ + position_, count);
    position_ += count;
    return true;
  }

  bool Skip(uint64_t count) override {
    if (count > size_ - position_) return false;
    position_ += count;
    return true;
  }

  size_t ReadSome(uint8_t* out, size_t capacity) override {
    const size_t take = std::min<uint64_t>(capacity, size_ - position_);
    memcpy(out, data_ + position_, take);
    position_ += take;
    return take;
  }

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// A raw deflate stream (no zlib header), as deflated data sets travel.
class InflatingSource : public Source {
 public:
  explicit InflatingSource(RawSource& raw) : raw_(raw) {
    memset(&stream_, 0, sizeof stream_);
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~InflatingSource() override {
    if (ready_) inflateEnd(&stream_);
  }
  InflatingSource(const InflatingSource&) = delete;
  InflatingSource& operator=(const InflatingSource&) = delete;

  bool Read(uint8_t* out, size_t count) override {
    if (!ready_) return false;
    while (count > 0) {
      if (ended_) return false;
      stream_.next_out = out;
      stream_.avail_out = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
      // zlib may still hold output once it has taken all its input: it is
      // asked again before the input is judged at its end.
      if (stream_.avail_in == 0 && !rawEnded_) {
        stream_.avail_in = static_cast<uInt>(raw_.ReadSome(input_.data(), input_.size()));
        stream_.next_in = input_.data();
        rawEnded_ = stream_.avail_in == 0;
      }
      const uInt before = stream_.avail_out;
      const uInt inBefore = stream_.avail_in;
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) ended_ = true;
      else if (result != Z_OK && result != Z_BUF_ERROR) return false;
      const size_t produced = before - stream_.avail_out;
      if (produced == 0 && stream_.avail_in == inBefore) return false;  // no step either way: the end
      out += produced;
      count -= produced;
      position_ += produced;
      // What a data set may take once inflated, as a received one is bounded.
      if (position_ > kMaximumRequestDataSetBytes) return false;
    }
    return true;
  }

  bool Skip(uint64_t count) override {
    uint8_t scratch[16 * 1024];
    while (count > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch));
      if (!Read(scratch, take)) return false;
      count -= take;
    }
    return true;
  }

 private:
  RawSource& raw_;
  z_stream stream_;
  bool ready_ = false;
  bool ended_ = false;
  bool rawEnded_ = false;  // the raw source gave no more bytes
  std::vector<uint8_t> input_ = std::vector<uint8_t>(64 * 1024);
};

constexpr uint64_t kNoEnd = UINT64_MAX;

// One open container: the top-level data set, an item, or a sequence.
struct Frame {
  bool sequence = false;
  bool pixelSequence = false;  // items are fragments, not data sets
  bool defined = false;        // ends at `end`, else at its delimiter (or the file's end at the top)
  uint64_t end = 0;
  // Where the innermost container of defined length open here ends (this
  // one or one around it; kNoEnd for none): a container of defined length
  // opened inside must end no later.
  uint64_t limit = kNoEnd;
  bool implicitVr = false;
  bool bigEndian = false;
};

struct Header {
  uint16_t group = 0;
  uint16_t element = 0;
  bool hasVr = false;
  DcmEVR vr = EVR_UNKNOWN;  // as DCMTK names the two characters read (when hasVr)
  uint32_t length = 0;
};

uint16_t Load16(const uint8_t* p, bool bigEndian) {
  return bigEndian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t Load32(const uint8_t* p, bool bigEndian) {
  return bigEndian ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                   : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

// The tags DCMTK reads without a VR in an explicit syntax (its dictionary
// gives them none): the item and the two delimiters. Any other tag of group
// FFFE carries a VR like every element.
bool IsItemOrDelimiter(uint16_t group, uint16_t element) {
  return group == kItemGroup && (element == kItem || element == kItemDelimitation || element == kSequenceDelimitation);
}

// False at the end of the bytes (also part-way through a header). The VR
// and the width of the length are DCMTK's own reading of the two characters:
// an unknown VR of two capital letters (and any name DCMTK keeps for itself)
// takes the reserved bytes and a 32-bit length, other unknown characters a
// 16-bit length.
bool ReadHeader(Source& source, const Frame& frame, Header& header) {
  uint8_t bytes[8];
  if (!source.Read(bytes, 4)) return false;
  header.group = Load16(bytes, frame.bigEndian);
  header.element = Load16(bytes + 2, frame.bigEndian);
  header.hasVr = false;
  header.vr = EVR_UNKNOWN;
  if (frame.implicitVr || IsItemOrDelimiter(header.group, header.element)) {
    if (!source.Read(bytes, 4)) return false;
    header.length = Load32(bytes, frame.bigEndian);
    return true;
  }
  if (!source.Read(bytes, 4)) return false;
  header.hasVr = true;
  const char name[3] = {static_cast<char>(bytes[0]), static_cast<char>(bytes[1]), '\0'};
  const DcmVR vr(name);
  header.vr = vr.getEVR();
  if (!vr.usesExtendedLengthEncoding()) {
    header.length = Load16(bytes + 2, frame.bigEndian);
    return true;
  }
  if (!source.Read(bytes, 4)) return false;
  header.length = Load32(bytes, frame.bigEndian);
  return true;
}

DcmEVR DictionaryVr(uint16_t group, uint16_t element) { return DcmTag(group, element).getEVR(); }

// What DCMTK's parser takes as private: every odd group (0001-0007 and FFFF
// among them, which its tag class calls invalid), a creator at elements
// 0010-00FF, and the elements of a creator's block past 00FF.
bool IsPrivateGroup(uint16_t group) { return (group & 1) != 0; }
bool IsPrivateCreator(uint16_t group, uint16_t element) {
  return IsPrivateGroup(group) && element >= 0x0010 && element <= 0x00FF;
}
bool IsPrivateElement(uint16_t group, uint16_t element) { return IsPrivateGroup(group) && element > 0x00FF; }

// A creator's value with its padding (spaces at either end, NULs at the
// end) left out.
size_t SignificantLength(const uint8_t* value, size_t length) {
  size_t begin = 0;
  while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\0')) --length;
  while (begin < length && value[begin] == ' ') ++begin;
  return length - begin;
}

bool IsPixelData(const Header& header) { return header.group == 0x7FE0 && header.element == 0x0010; }

bool IsUnknownVr(DcmEVR vr) { return vr == EVR_UN || vr == EVR_UNKNOWN || vr == EVR_UNKNOWN2B; }

// The VR DCMTK gives an element whose dictionary VR leaves the choice
// between bytes and words open (Pixel Data, Overlay Data, Waveform Data):
// words, as it makes Pixel and Overlay Data read without a VR, and as
// Waveform Data becomes unless its item says 8 bits; so a value of odd
// length there is one it loads whole.
DcmEVR AsDcmtkMakesIt(DcmEVR vr) { return vr == EVR_ox || vr == EVR_px ? EVR_OW : vr; }

// Whether the value of this element is loaded whatever its length: one
// DCMTK holds as a string, one whose length ends part-way through a unit of
// its VR (loaded to be written whole), and a UN value that is decoded as
// its dictionary VR after the parse. Where the VR is not the one read (an
// implicit syntax, or characters DCMTK does not know), a private tag's VR
// depends on its creator, which the scan does not follow: loaded where any
// creator in the dictionary would have it loaded (a creator is an LO).
bool LoadedWhole(const Header& header, DcmEVR vr) {
  vr = AsDcmtkMakesIt(vr);
  if (IsStringVr(vr) || EndsInPartOfAUnit(vr, header.length)) return true;
  if (vr == EVR_UN && DecodesUnknownValue(DcmTagKey(header.group, header.element), header.length)) return true;
  if (header.hasVr && vr != EVR_UNKNOWN && vr != EVR_UNKNOWN2B) return false;
  if (IsPrivateGroup(header.group))
    return IsPrivateCreator(header.group, header.element) ||
           PrivateValueMayLoad(DcmTagKey(header.group, header.element), header.length);
  const DcmEVR dictionary = AsDcmtkMakesIt(DictionaryVr(header.group, header.element));
  return IsStringVr(dictionary) || EndsInPartOfAUnit(dictionary, header.length);
}

// How DCMTK reads an element's value, by the VR it goes by (read, or the
// dictionary's in an implicit syntax) and its length.
enum class ValueKind {
  VALUE,             // bytes, skipped here
  SEQUENCE,          // items of data sets in the container's encoding
  UNKNOWN_SEQUENCE,  // an unknown VR of undefined length: items of implicit VR little endian
  FRAGMENTS,         // encapsulated pixel data: items of bytes
  UNREADABLE,        // an undefined length DCMTK refuses (or would read as gigabytes)
};

ValueKind KindOf(const Header& header, DcmEVR vr) {
  if (vr == EVR_SQ) return ValueKind::SEQUENCE;
  if (header.length != kUndefinedLength) return ValueKind::VALUE;
  if (IsUnknownVr(vr)) return ValueKind::UNKNOWN_SEQUENCE;
  if (IsPixelData(header) && (vr == EVR_OB || vr == EVR_OW || vr == EVR_ox || vr == EVR_px))
    return ValueKind::FRAGMENTS;
  return ValueKind::UNREADABLE;
}

class Scanner {
 public:
  Scanner(Source& source, int maximumDepth, std::string* detail, ParsedForm* form)
      : source_(source), maximumDepth_(maximumDepth), detail_(detail), form_(form) {}

  NestingVerdict Run(bool implicitVr, bool bigEndian) {
    Frame top;
    top.implicitVr = implicitVr;
    top.bigEndian = bigEndian;
    stack_.push_back(top);
    items_.emplace_back();
    for (;;) {
      const Frame& frame = stack_.back();
      if (frame.defined && source_.Position() >= frame.end) {
        if (source_.Position() > frame.end) return Malformed("an element runs past the end of its container");
        Pop();
        continue;
      }
      Header header;
      // The bytes end between values, or inside a header (whose length
      // DCMTK never acts on): DCMTK judges what is left, unless a container
      // of defined length is still open (DCMTK may read it as one value of
      // that length).
      if (!ReadHeader(source_, frame, header)) return frame.limit != kNoEnd ? CutShort() : NestingVerdict::WITHIN;
      const NestingVerdict verdict = frame.sequence ? InSequence(header) : InDataSet(header);
      if (verdict != NestingVerdict::WITHIN) return verdict;
      if (stack_.empty()) return NestingVerdict::WITHIN;
    }
  }

  int Deepest() const { return deepest_; }

 private:
  NestingVerdict InSequence(const Header& header) {
    const Frame frame = stack_.back();
    if (header.group == kItemGroup && header.element == kItem) {
      if (frame.pixelSequence) {
        if (header.length == kUndefinedLength) return Malformed("a pixel fragment of undefined length");
        if (!Count(0)) return TooLarge();
        return SkipValue(header.length);
      }
      if (!Count(0)) return TooLarge();
      Frame item;
      item.implicitVr = frame.implicitVr;
      item.bigEndian = frame.bigEndian;
      return Push(item, header.length);
    }
    if (header.group == kItemGroup && header.element == kSequenceDelimitation && !frame.defined) {
      Pop();
      return NestingVerdict::WITHIN;
    }
    return Malformed("an element other than an item inside a sequence");
  }

  NestingVerdict InDataSet(const Header& header) {
    const Frame frame = stack_.back();
    if (IsItemOrDelimiter(header.group, header.element)) {
      if (header.element == kItemDelimitation && !frame.defined && stack_.size() > 1) {
        Pop();
        return NestingVerdict::WITHIN;
      }
      return Malformed("an item tag inside a data set");
    }
    if (header.group == kItemGroup) return Malformed("an element of the item group inside a data set");
    const DcmEVR vr = header.hasVr ? header.vr : DictionaryVr(header.group, header.element);
    const ValueKind kind = KindOf(header, vr);
    if (!Placed(header)) return TooMuchWork();
    // DCMTK copies a private block's creator into the tag of each element of
    // the block: a creator longer than its VR allows is refused before its
    // block is read, and each private element counts a copy of the longest.
    if (IsPrivateCreator(header.group, header.element) && kind == ValueKind::VALUE) return Creator(header);
    const uint64_t objectBytes =
        kParsedObjectBytes + (IsPrivateElement(header.group, header.element) ? CreatorCopyBytes() : 0);
    // A value's bytes count once they are known to be there, and an
    // implicit one that may be a private sequence once it is known to be none.
    if (!Count(0, objectBytes)) return TooLarge();
    Frame sequence;
    sequence.sequence = true;
    sequence.implicitVr = frame.implicitVr;
    sequence.bigEndian = frame.bigEndian;
    switch (kind) {
      case ValueKind::SEQUENCE:
        return Push(sequence, header.length);
      case ValueKind::UNKNOWN_SEQUENCE:
        sequence.implicitVr = true;
        sequence.bigEndian = false;
        return Push(sequence, header.length);
      case ValueKind::FRAGMENTS:
        sequence.pixelSequence = true;
        return Push(sequence, header.length);
      case ValueKind::UNREADABLE:
        return Malformed("a value of undefined length that is neither a sequence nor pixel data");
      case ValueKind::VALUE:
        break;
    }
    const bool whole = LoadedWhole(header, vr);
    if (header.hasVr || header.length < 8) return SkipValue(header.length, 0, whole);
    // Implicit VR: a value that begins with an item may be a private
    // sequence that DCMTK knows by its creator: counted as one.
    uint8_t first[4];
    if (!source_.Read(first, 4)) return CutShort();
    if (Load16(first, frame.bigEndian) != kItemGroup || Load16(first + 2, frame.bigEndian) != kItem)
      return SkipValue(header.length, 4, whole);
    // The sequence opened, its first item's tag already read.
    const NestingVerdict opened = Push(sequence, header.length, source_.Position() - 4);
    if (opened != NestingVerdict::WITHIN) return opened;
    uint8_t length[4];
    if (!source_.Read(length, 4)) return CutShort();
    if (!Count(0)) return TooLarge();
    Frame item;
    item.implicitVr = frame.implicitVr;
    item.bigEndian = frame.bigEndian;
    return Push(item, Load32(length, frame.bigEndian));
  }

  // A private creator: its value read (the longest one whose padding makes
  // it longer than 64 bytes is short), refused when it holds more than 64
  // characters.
  NestingVerdict Creator(const Header& header) {
    if (header.length > kLongestPaddedCreator) return Malformed("a private creator longer than 64 characters");
    uint8_t value[kLongestPaddedCreator];
    if (!source_.Read(value, header.length)) return CutShort();
    if (SignificantLength(value, header.length) > kLongestPrivateCreator)
      return Malformed("a private creator longer than 64 characters");
    ++items_.back().creators;
    longestCreator_ = std::max<uint64_t>(longestCreator_, header.length);
    return Count(header.length, kParsedObjectBytes, true) ? NestingVerdict::WITHIN : TooLarge();
  }

  // What the copy of its creator costs each private element: that of the
  // longest creator met so far.
  uint64_t CreatorCopyBytes() const {
    return kPrivateCreatorCopyBytes +
           (longestCreator_ > kLongestPrivateCreator ? kLongestPaddedCreator - kLongestPrivateCreator : 0);
  }

  // The work DCMTK's parse does to place an element in its item, counted:
  // it inserts each by walking back from the item's last element to the
  // first with a lower tag (a repeated tag is found that way and dropped),
  // and it looks an element of an odd group up in the list of creators of
  // its own item (not those of the items around it), one by one. The
  // item's tags are kept in order here (moving as many as DCMTK walks
  // past). False once the work passes what the bytes walked so far allow.
  bool Placed(const Header& header) {
    std::vector<uint32_t>& tags = items_.back().tags;
    const uint32_t tag = uint32_t{header.group} << 16 | header.element;
    if (tags.empty() || tags.back() < tag) {
      tags.push_back(tag);
      ++work_;
    } else {
      const auto at = std::lower_bound(tags.begin(), tags.end(), tag);
      work_ += static_cast<uint64_t>(tags.end() - at) + 1;
      if (*at != tag && work_ <= WorkAllowed()) tags.insert(at, tag);
    }
    if (IsPrivateGroup(header.group) && header.element >= 0x0010) work_ += items_.back().creators;
    return work_ <= WorkAllowed();
  }

  // The allowance grows with the bytes DCMTK walks (headers, and the few
  // values read here), not with values skipped: a value of a gigabyte
  // costs DCMTK a skip or a copy, and no more room to place elements in.
  uint64_t WorkAllowed() const {
    return kPlacingStepsPerByte * (source_.Position() - skipped_) + kPlacingSteps;
  }

  NestingVerdict TooMuchWork() {
    if (detail_)
      *detail_ = "placing its elements would take DCMTK more than " + std::to_string(WorkAllowed()) +
                 " steps (elements far out of order, repeated, or private ones under many creators) at byte " +
                 std::to_string(source_.Position());
    return NestingVerdict::TOO_LARGE;
  }

  // Opens a container of `length` bytes from `start` (default: here).
  NestingVerdict Push(Frame frame, uint32_t length, uint64_t start = UINT64_MAX) {
    if (start == UINT64_MAX) start = source_.Position();
    frame.defined = length != kUndefinedLength;
    frame.limit = stack_.back().limit;
    if (frame.defined) {
      frame.end = start + length;
      if (frame.end > frame.limit) return Malformed("a length runs past the end of its container");
      frame.limit = frame.end;
    }
    if (frame.sequence && ++depth_ > maximumDepth_) {
      if (detail_)
        *detail_ = "sequences nest deeper than " + std::to_string(maximumDepth_) + " levels at byte " +
                   std::to_string(start);
      return NestingVerdict::TOO_DEEP;
    }
    deepest_ = std::max(deepest_, depth_);
    stack_.push_back(frame);
    if (!frame.sequence) items_.emplace_back();
    return NestingVerdict::WITHIN;
  }

  void Pop() {
    if (stack_.back().sequence)
      --depth_;
    else
      items_.pop_back();
    stack_.pop_back();
  }

  // Past a value of `length` bytes whose first `read` are read already,
  // counted in the parsed form (`whole`: loaded whatever its length).
  NestingVerdict SkipValue(uint32_t length, uint32_t read = 0, bool whole = false) {
    if (!source_.Skip(length - read)) return CutShort();
    skipped_ += length - read;
    return Count(length, 0, whole) ? NestingVerdict::WITHIN : TooLarge();
  }

  // `objectBytes` more of the parsed form's objects and a value of
  // `valueBytes` (loaded when no longer than the form's loaded values, or
  // `whole`); false past its bound.
  bool Count(uint64_t valueBytes, uint64_t objectBytes = kParsedObjectBytes, bool whole = false) {
    if (!form_) return true;
    const bool inFile = valueBytes > form_->loadedValueBytes;
    form_->bytes += objectBytes + (whole || !inFile ? valueBytes : 0) + (inFile ? kValueLeftInFileBytes : 0);
    return form_->bytes <= form_->maximumBytes;
  }

  NestingVerdict TooLarge() {
    if (detail_)
      *detail_ = "its parsed form would take more than " + std::to_string(form_->maximumBytes) +
                 " bytes of memory (at byte " + std::to_string(source_.Position()) + ")";
    return NestingVerdict::TOO_LARGE;
  }

  // The bytes ended inside a value whose length says more were to come:
  // DCMTK would take that length at its word (and allocate it), so the data
  // set is refused, not handed over.
  NestingVerdict CutShort() { return Malformed("the data set ends inside a value"); }

  NestingVerdict Malformed(const char* what) {
    if (detail_) *detail_ = std::string(what) + " at byte " + std::to_string(source_.Position());
    return NestingVerdict::MALFORMED;
  }

  Source& source_;
  int maximumDepth_;
  std::string* detail_;
  ParsedForm* form_;
  std::vector<Frame> stack_;
  // The data set and the items open, innermost last: their tags in order
  // and the creators they hold.
  struct Placing {
    std::vector<uint32_t> tags;
    uint64_t creators = 0;
  };
  std::vector<Placing> items_;
  uint64_t longestCreator_ = 0;
  uint64_t work_ = 0;
  uint64_t skipped_ = 0;  // bytes of values skipped, not walked
  int depth_ = 0;
  int deepest_ = 0;
};

}  // namespace

namespace {

NestingVerdict Scan(RawSource& raw, E_TransferSyntax syntax, int maximumDepth, std::string* detail,
                    int* deepest = nullptr, ParsedForm* form = nullptr) {
  const DcmXfer xfer(syntax);
  const bool implicitVr = xfer.isImplicitVR();
  const bool bigEndian = xfer.isBigEndian();
  std::unique_ptr<InflatingSource> inflated;
  if (xfer.getStreamCompression() == ESC_zlib) inflated.reset(new InflatingSource(raw));
  Scanner scanner(inflated ? static_cast<Source&>(*inflated) : raw, maximumDepth, detail, form);
  const NestingVerdict verdict = scanner.Run(implicitVr, bigEndian);
  if (deepest) *deepest = scanner.Deepest();
  return verdict;
}

}  // namespace

NestingVerdict ScanDataSetNesting(const std::string& path, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail) {
  return ScanDataSetNesting(path, 0, syntax, maximumDepth, detail);
}

namespace {

// The data set `offset` bytes into `file`, which `name` names in a detail.
NestingVerdict ScanFrom(FileSource& file, uint64_t offset, E_TransferSyntax syntax, int maximumDepth,
                        std::string* detail, const std::string& name, ParsedForm* form = nullptr) {
  if (!file.Open()) {
    if (detail) *detail = "cannot open " + name;
    return NestingVerdict::UNREADABLE;
  }
  if (offset > 0 && !file.Skip(offset)) {
    if (detail) *detail = "no data set in " + name;
    return NestingVerdict::MALFORMED;
  }
  return Scan(file, syntax, maximumDepth, detail, nullptr, form);
}

}  // namespace

NestingVerdict ScanDataSetNesting(const std::string& path, uint64_t offset, E_TransferSyntax syntax,
                                  int maximumDepth, std::string* detail) {
  FileSource file(path);
  return ScanFrom(file, offset, syntax, maximumDepth, detail, path);
}

NestingVerdict ScanDataSetNesting(int fd, uint64_t size, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail, size_t bufferBytes, ParsedForm* form) {
  FileSource file(fd, size, bufferBytes);
  return ScanFrom(file, 0, syntax, maximumDepth, detail, "the file", form);
}

NestingVerdict ScanDataSetNesting(const FileStart& start, uint64_t offset, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail, ParsedForm* form) {
  FileSource file(start, kScanBufferBytes);
  return ScanFrom(file, offset, syntax, maximumDepth, detail, "the file", form);
}

bool FileStart::Read(uint64_t offset, void* out, size_t count) const {
  if (offset > size || count > size - offset) {
    errno = EIO;
    return false;
  }
  const size_t held = static_cast<size_t>(std::min<uint64_t>(HeldFrom(offset), count));
  if (held > 0) memcpy(out, start + offset, held);
  return held == count || Platform::ReadAt(fd, static_cast<uint8_t*>(out) + held, count - held, offset + held);
}

NestingVerdict ScanDataSetNesting(const void* data, size_t size, E_TransferSyntax syntax, int maximumDepth,
                                  std::string* detail, int* deepest, ParsedForm* form) {
  MemorySource memory(static_cast<const uint8_t*>(data), size);
  return Scan(memory, syntax, maximumDepth, detail, deepest, form);
}

}  // namespace Toolkit
