#include "dicomkit/Toolkit/Internals/SpillFile.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dicomkit/Toolkit/Internals/ToolkitState.h"
#include "platform/FileAccess.h"

namespace Toolkit {

namespace {
std::atomic<uint64_t> g_spilled{0};
}

uint64_t SpilledBytes() { return g_spilled.load(); }

// One data set's share of the spill folder's total: the bytes written to
// its file, and the total they were held to, decided when the file was
// taken for the data set.
struct SpillCharge {
  explicit SpillCharge(uint64_t bound) : total(bound) {}
  ~SpillCharge() {
    if (bytes > 0) g_spilled.fetch_sub(bytes);
  }
  SpillCharge(const SpillCharge&) = delete;
  SpillCharge& operator=(const SpillCharge&) = delete;

  // Counts `count` more bytes; false (nothing counted, `pastTotal` set)
  // when the spill files of all would hold more than the total.
  bool Take(uint64_t count) {
    uint64_t spilled = g_spilled.load();
    do {
      if (spilled + count > total || spilled + count < spilled) {
        pastTotal = true;
        return false;
      }
    } while (!g_spilled.compare_exchange_weak(spilled, spilled + count));
    bytes += count;
    return true;
  }

  const uint64_t total;
  uint64_t bytes = 0;  // written by the one thread that fills the file
  bool pastTotal = false;
};

namespace {

using SharedDescriptor = std::shared_ptr<Platform::FileDescriptor>;

// The total for a data set whose file is `fd`, read now: the host's
// setting, else half of what the file system holding the file has free
// and what the spill files hold already (so the share stays the same as
// they fill it). Without a figure for the free space, nothing may spill.
uint64_t SpillTotalFor(int fd) {
  State& state = State::Get();
  long setting;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    setting = state.spillFolderTotal;
  }
  if (setting > 0) return static_cast<uint64_t>(setting);
  uint64_t available = 0;
  if (!Platform::AvailableBytes(fd, available)) return 0;
  return (available + g_spilled.load()) / kSpillFolderShareDivisor;
}

// Bytes of the file from an offset of its own, read with pread: readers of
// one file never move each other's position. DCMTK asks for a data set's
// bytes a field at a time (a tag's two halves, a VR, a length, a short
// value apart), so reads smaller than the window are served from a window
// of the file read in one piece; a read at least as large goes straight to
// the caller's memory. The window is dropped only when a read leaves it, so
// putting bytes back (DCMTK rereads a tag it peeked at) costs nothing.
// The length of a value the parse left in the file, as it lies there: the
// parse skips it right after it asks for the value's factory.
using SharedLength = std::shared_ptr<uint64_t>;
constexpr uint64_t kLengthUnknown = ~uint64_t{0};

class DescriptorProducer : public DcmProducer {
 public:
  DescriptorProducer(SharedDescriptor file, uint64_t size, size_t windowBytes)
      : file_(std::move(file)), size_(size), windowBytes_(std::max<size_t>(windowBytes, 1)) {}

  // The next skip is over the value whose length `length` is to hold.
  void NoteNextSkip(SharedLength length) { nextSkip_ = std::move(length); }
  // A value of odd length at `offset`: DCMTK reads it one byte longer than
  // it lies in the file (its length field the padded length), so the byte
  // after it reads as a zero pad, and nothing follows.
  void EndWithPad(uint64_t offset, uint64_t length) {
    if (offset + length > size_) return;
    size_ = offset + length;
    pad_ = true;
  }

  OFBool good() const override { return good_; }
  OFCondition status() const override { return good_ ? EC_Normal : EC_InvalidStream; }
  OFBool eos() override { return position_ >= Size(); }
  offile_off_t avail() override { return good_ ? static_cast<offile_off_t>(Size() - position_) : 0; }
  offile_off_t read(void* buf, offile_off_t buflen) override {
    if (!good_ || buflen <= 0) return 0;
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(buflen), Size() - position_);
    auto* out = static_cast<uint8_t*>(buf);
    uint64_t left = want;
    while (left > 0) {
      if (position_ == size_) {  // the pad (past the file's bytes only with one)
        *out++ = 0;
        --left;
        ++position_;
        continue;
      }
      if (position_ >= windowStart_ && position_ - windowStart_ < windowFilled_) {
        const size_t from = static_cast<size_t>(position_ - windowStart_);
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, windowFilled_ - from));
        memcpy(out, window_.data() + from, take);
        out += take;
        left -= take;
        position_ += take;
        continue;
      }
      if (left >= windowBytes_) {
        const uint64_t take = std::min<uint64_t>(left, size_ - position_);
        if (!Platform::ReadAt(file_->get(), out, static_cast<size_t>(take), position_)) return Fail();
        position_ += take;
        out += take;
        left -= take;
        continue;
      }
      const size_t fill = static_cast<size_t>(std::min<uint64_t>(windowBytes_, size_ - position_));
      if (window_.size() < fill) window_.resize(windowBytes_);
      if (!Platform::ReadAt(file_->get(), window_.data(), fill, position_)) return Fail();
      windowStart_ = position_;
      windowFilled_ = fill;
    }
    return static_cast<offile_off_t>(want);
  }
  offile_off_t skip(offile_off_t skiplen) override {
    if (nextSkip_) *nextSkip_ = skiplen > 0 ? static_cast<uint64_t>(skiplen) : 0;
    nextSkip_.reset();
    if (!good_ || skiplen <= 0) return 0;
    const uint64_t step = std::min<uint64_t>(static_cast<uint64_t>(skiplen), Size() - position_);
    position_ += step;
    return static_cast<offile_off_t>(step);
  }
  void putback(offile_off_t num) override {
    if (num <= 0) return;
    if (static_cast<uint64_t>(num) > position_) {
      good_ = false;
      return;
    }
    position_ -= static_cast<uint64_t>(num);
  }

 private:
  offile_off_t Fail() {
    good_ = false;
    windowFilled_ = 0;
    return 0;
  }
  uint64_t Size() const { return size_ + (pad_ ? 1 : 0); }

  SharedDescriptor file_;
  uint64_t size_;  // of the file's bytes read (the pad follows them)
  bool pad_ = false;
  SharedLength nextSkip_;
  size_t windowBytes_;
  uint64_t position_ = 0;
  bool good_ = true;
  std::vector<uint8_t> window_;  // made at the first read that needs it
  uint64_t windowStart_ = 0;     // the file offset of window_[0]
  size_t windowFilled_ = 0;      // bytes of the window read
};

class DescriptorInputStream;

// What a value left unread keeps to read it later: the file, where the
// value starts and its length there (once the parse skipped it).
class DescriptorStreamFactory : public DcmInputStreamFactory {
 public:
  DescriptorStreamFactory(SharedDescriptor file, uint64_t size, uint64_t offset, size_t windowBytes,
                          SharedLength length)
      : file_(std::move(file)), size_(size), offset_(offset), windowBytes_(windowBytes), length_(std::move(length)) {}
  DcmInputStream* create() const override;
  DcmInputStreamFactory* clone() const override {
    return new DescriptorStreamFactory(file_, size_, offset_, windowBytes_, length_);
  }
  // A file that goes with its last reader, as DCMTK's own temporary files do.
  DcmInputStreamFactoryType ident() const override { return DFT_DcmInputTempFileStreamFactory; }
  int Descriptor() const { return file_->get(); }
  uint64_t Offset() const { return offset_; }
  uint64_t Length() const { return *length_; }

 private:
  SharedDescriptor file_;
  uint64_t size_;
  uint64_t offset_;
  size_t windowBytes_;
  SharedLength length_;
};

class DescriptorInputStream : public DcmInputStream {
 public:
  DescriptorInputStream(SharedDescriptor file, uint64_t size, uint64_t offset, size_t windowBytes)
      : DcmInputStream(&producer_), producer_(file, size, windowBytes), file_(std::move(file)), size_(size),
        windowBytes_(windowBytes) {
    // As DCMTK's file streams: the position counts from the file's start.
    if (offset > 0) skip(static_cast<offile_off_t>(offset));
  }
  // Null once a filter (deflate) sits on the file: a position in what it
  // yields is no offset into the file, so DCMTK then reads every value now.
  DcmInputStreamFactory* newFactory() const override {
    if (currentProducer() != &producer_) return nullptr;
    auto length = std::make_shared<uint64_t>(kLengthUnknown);
    producer_.NoteNextSkip(length);
    return new DescriptorStreamFactory(file_, size_, static_cast<uint64_t>(tell()), windowBytes_, length);
  }
  // The stream of a value of `length` bytes at `offset` (odd: padded).
  void ForValue(uint64_t offset, uint64_t length) {
    if (length != kLengthUnknown && length % 2 != 0) producer_.EndWithPad(offset, length);
  }

 private:
  mutable DescriptorProducer producer_;
  SharedDescriptor file_;
  uint64_t size_;
  size_t windowBytes_;
};

DcmInputStream* DescriptorStreamFactory::create() const {
  auto* stream = new DescriptorInputStream(file_, size_, offset_, windowBytes_);
  stream->ForValue(offset_, *length_);
  return stream;
}

// A data set's hold on its spill file, shared by everything that reads the
// data set's values from it: once the last of them lets go, the file is
// emptied, so the data set's bytes stay on disk no longer than the data set
// (the file itself stays open for the thread's next data set). A file
// nothing keeps for another data set goes at once, and a child forked
// meanwhile, which shares the file, leaves it alone.
// The bytes it holds leave the spill folder's total with it.
SharedDescriptor HeldByDataSet(SharedDescriptor file, std::shared_ptr<SpillCharge> charge) {
  Platform::FileDescriptor* const descriptor = file.get();
  const pid_t owner = ::getpid();
  return SharedDescriptor(descriptor, [file, owner, charge](Platform::FileDescriptor*) mutable {
    if (file.use_count() > 1 && ::getpid() == owner) (void)::ftruncate(file->get(), 0);
    file.reset();
    charge.reset();
  });
}

std::string DefaultFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp == '/' ? tmp : "/tmp";
}

// A new file under `base`; null on failure, `failure` saying why.
SharedDescriptor MakeFile(const std::string& base, std::string& failure) {
  SharedDescriptor made;
  const std::string parent = base.empty() ? DefaultFolder() : base;
  // A file without a name, where the file system can make one: nothing
  // in the folder is made or looked at, so nothing there can be planted.
  const int unnamed = Platform::CreateUnnamedFile(parent.c_str());
  if (unnamed >= 0) return std::make_shared<Platform::FileDescriptor>(unnamed);
  if (errno != EOPNOTSUPP) {
    failure = "cannot make a file in " + parent + ": " + strerror(errno);
    return made;
  }
  // A folder of our own first (mkdtemp: 0700, a name nobody foresees), so
  // that the file's name, however short its life, sits where nobody else may
  // look or write. In a folder others may write, another account may put
  // something else in its place at once: so the folder is opened without
  // following a link and checked (ours, closed to everybody else), and the
  // file is made, and removed, through that descriptor only; the folder goes
  // only while its name still holds the one opened.
  std::string folder = parent + "/calpeno-spill-XXXXXX";
  if (!mkdtemp(&folder[0])) {
    failure = "cannot make a private folder in " + parent + ": " + strerror(errno);
    return made;
  }
  const size_t slash = folder.rfind('/');
  const std::string leaf = folder.substr(slash + 1);
  const Platform::FileDescriptor above(::open(slash == 0 ? "/" : folder.substr(0, slash).c_str(),
                                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Platform::FileDescriptor own(
      above.get() < 0 ? -1 : ::openat(above.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int openErrno = errno;
  struct stat st {};
  if (own.get() < 0 || ::fstat(own.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    failure = "cannot make a private folder in " + parent + ": " +
              (own.get() < 0 ? strerror(openErrno) : "another account put something else in its place");
    return made;
  }
  const char kName[] = "data";
  const int fd = ::openat(own.get(), kName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int madeErrno = errno;
  if (fd >= 0) ::unlinkat(own.get(), kName, 0);
  struct stat now {};
  if (::fstatat(above.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino)
    ::unlinkat(above.get(), leaf.c_str(), AT_REMOVEDIR);
  if (fd < 0) {
    failure = "cannot make a file in " + parent + ": " + strerror(madeErrno);
    return made;
  }
  return std::make_shared<Platform::FileDescriptor>(fd);
}

}  // namespace

void SpillFile::Hold(std::shared_ptr<Platform::FileDescriptor> file) {
  charge_ = std::make_shared<SpillCharge>(SpillTotalFor(file->get()));
  file_ = HeldByDataSet(std::move(file), charge_);
}

SpillFile SpillFile::Create(const std::string& folder, std::string& failure, size_t readWindowBytes) {
  SpillFile made;
  made.readWindowBytes_ = readWindowBytes;
  if (SharedDescriptor file = MakeFile(folder, failure)) made.Hold(std::move(file));
  return made;
}

namespace {

// The spill file of this thread's last data set, for its next one.
struct KeptSpillFile {
  std::shared_ptr<Platform::FileDescriptor> file;
  std::string folder;
  pid_t process = 0;  // a child forked since shares the file: it makes its own
};
thread_local KeptSpillFile t_kept;

}  // namespace

SpillFile SpillFile::ForNextDataSet(const std::string& folder, std::string& failure, size_t readWindowBytes) {
  KeptSpillFile& kept = t_kept;
  // Only the thread's own copy holds it (nothing else can take one from
  // there, and a data set's hold keeps a copy until it has emptied the
  // file), so no reader is left.
  SpillFile made;
  made.readWindowBytes_ = readWindowBytes;
  if (kept.file && kept.file.use_count() == 1 && kept.process == ::getpid() && kept.folder == folder &&
      ::ftruncate(kept.file->get(), 0) == 0) {
    made.Hold(kept.file);
    return made;
  }
  kept = KeptSpillFile();
  if (SharedDescriptor file = MakeFile(folder, failure)) {
    kept = KeptSpillFile{file, folder, ::getpid()};
    made.Hold(std::move(file));
  }
  return made;
}

bool SpillFile::Append(const char* bytes, size_t count) {
  if (!file_ || !Charge(count)) return false;
  return Write(bytes, count);
}

bool SpillFile::Charge(uint64_t count) {
  if (charge_->Take(count)) return true;
  errno = ENOSPC;
  return false;
}

bool SpillFile::PastTotal() const { return charge_ && charge_->pastTotal; }

uint64_t SpillFile::Total() const { return charge_ ? charge_->total : 0; }

bool SpillFile::Write(const char* bytes, size_t count) {
  if (!Platform::WriteAt(file_->get(), bytes, count, size_)) return false;
  size_ += count;
  if (size_ > kReusedSpillBytes) Unkeep();
  return true;
}

void SpillFile::Unkeep() {
  if (file_ && t_kept.file.get() == file_.get()) t_kept = KeptSpillFile();
}

bool SpillFile::Append(const char* first, size_t firstCount, const char* second, size_t secondCount) {
  if (!file_ || !Charge(uint64_t{firstCount} + secondCount)) return false;
  iovec pieces[2] = {{const_cast<char*>(first), firstCount}, {const_cast<char*>(second), secondCount}};
  ssize_t wrote;
  do
    wrote = ::pwritev(file_->get(), pieces, 2, static_cast<off_t>(size_));
  while (wrote < 0 && errno == EINTR);
  if (wrote < 0) return false;
  // A short write: the rest one piece after the other.
  size_t done = static_cast<size_t>(wrote);
  size_ += done;
  if (size_ > kReusedSpillBytes) Unkeep();
  if (done < firstCount && !Write(first + done, firstCount - done)) return false;
  const size_t secondDone = done > firstCount ? done - firstCount : 0;
  return secondDone >= secondCount || Write(second + secondDone, secondCount - secondDone);
}

bool SpillFile::ValueAt(const DcmInputStreamFactory* factory, int& descriptor, uint64_t& offset, uint64_t& length) {
  const auto* ours = dynamic_cast<const DescriptorStreamFactory*>(factory);
  if (!ours || ours->Length() == kLengthUnknown) return false;
  descriptor = ours->Descriptor();
  offset = ours->Offset();
  length = ours->Length();
  return true;
}

void SpillFile::PadOddValues(DcmItem& dataset, E_TransferSyntax xfer) {
  const DcmXfer syntax(xfer);
  // Items to walk, with a stack of their own (data sets nest deep).
  std::vector<DcmItem*> pending{&dataset};
  while (!pending.empty()) {
    DcmItem* item = pending.back();
    pending.pop_back();
    for (DcmObject* o = item->nextInContainer(nullptr); o; o = item->nextInContainer(o)) {
      // A sequence's items in one walk of its list; a pixel sequence's
      // fragments hold no elements.
      if (o->ident() == EVR_pixelSQ) continue;
      if (o->ident() == EVR_SQ) {
        auto* sequence = static_cast<DcmSequenceOfItems*>(o);
        for (DcmObject* i = sequence->nextInContainer(nullptr); i; i = sequence->nextInContainer(i))
          pending.push_back(static_cast<DcmItem*>(i));
        continue;
      }
      auto* element = dynamic_cast<DcmElement*>(o);
      if (!element || element->valueLoaded()) continue;
      const auto* factory = dynamic_cast<const DescriptorStreamFactory*>(element->getInputStream());
      const Uint32 length = element->getLengthField();
      if (!factory || length % 2 == 0 || factory->Length() != length) continue;
      const E_ByteOrder order =
          element->getTag() == DCM_PixelData ? syntax.getPixelDataByteOrder() : syntax.getByteOrder();
      element->createValueFromTempFile(factory->clone(), length + 1, order);
    }
  }
}

std::unique_ptr<DcmInputStream> SpillFile::NewInputStream(uint64_t offset) const {
  if (!file_) return nullptr;
  return std::unique_ptr<DcmInputStream>(new DescriptorInputStream(file_, size_, offset, readWindowBytes_));
}

std::unique_ptr<DcmInputStream> SpillFile::NewInputStreamUpTo(uint64_t size) const {
  if (!file_) return nullptr;
  return std::unique_ptr<DcmInputStream>(new DescriptorInputStream(file_, std::min(size, size_), 0, readWindowBytes_));
}

}  // namespace Toolkit
