#include "memory/memproxy/MemoryAllocation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "memory/memutil/SectionFile.h"
#include "platform/FileAccess.h"
#include "platform/Log.h"

namespace {

uint32_t KbOf(uint64_t bytes) { return static_cast<uint32_t>((bytes + 1023) / 1024); }

const size_t kGranularity = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Where a view goes when that room is free: right below a page this process
// keeps reserved for its life, the last page of a 2 MiB stretch of addresses
// (what one page table covers). A view there shares its page table with
// that page, so unmapping it frees no page table; one that lands in a
// stretch of its own frees it, and a process with threads then has every
// processor it ran on flush its translations while the caller waits. Null
// when the page could not be had (views then go wherever the system puts
// them).
char* ViewCeiling() {
  static char* const ceiling = [] {
    const uintptr_t stretch = uintptr_t(2) << 20;
    void* reserved = mmap(nullptr, 2 * stretch, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return static_cast<char*>(nullptr);
    char* const base = static_cast<char*>(reserved);
    const uintptr_t boundary = (reinterpret_cast<uintptr_t>(base) + stretch - 1) & ~(stretch - 1);
    char* const page = reinterpret_cast<char*>(boundary + stretch - kGranularity);
    munmap(base, static_cast<size_t>(page - base));
    munmap(page + kGranularity, static_cast<size_t>(base + 2 * stretch - (page + kGranularity)));
    return page;
  }();
  return ceiling;
}

// Maps `length` bytes at `offset` of the section behind `fd`, from the page
// that holds `offset`; null when it cannot.
void* MapView(int fd, uint32_t offset, uint32_t length, int protection) {
  const size_t start = offset - offset % kGranularity;
  const size_t bytes = length + offset % kGranularity;
  const size_t rounded = (bytes + kGranularity - 1) / kGranularity * kGranularity;
  char* const ceiling = ViewCeiling();
  // A hint only: taken when the room below the ceiling is free.
  void* const wanted = ceiling && rounded < (size_t(2) << 20) ? ceiling - rounded : nullptr;
  void* map = mmap(wanted, bytes, protection, MAP_SHARED, fd, static_cast<off_t>(start));
  return map == MAP_FAILED ? nullptr : map;
}

}  // namespace

// --- private ---

MemoryAllocation::MemoryAllocation(uint32_t sizeBytes, void* data)
    : sizeBytes_(sizeBytes), data_(static_cast<uint8_t*>(data)) {
  MemoryManager::AddAllocation(this);
}

MemoryAllocation::~MemoryAllocation() {
  try {
    MemoryManager::RemoveAllocation(this);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "MemoryAllocation::~MemoryAllocation: %C\n", e.what());
  }
  Deallocate();
}

bool MemoryAllocation::IsAllocated() {
  std::lock_guard<std::mutex> guard(lock_);
  return data_ != nullptr;
}

uint32_t MemoryAllocation::Allocate() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!data_) data_ = new (std::nothrow) uint8_t[sizeBytes_ == 0 ? 1 : sizeBytes_];
  return data_ ? KbOf(sizeBytes_) : 0;
}

uint32_t MemoryAllocation::Deallocate() {
  std::lock_guard<std::mutex> guard(lock_);
  ++deallocationCount_;
  if (!data_) return 0;
  delete[] data_;
  data_ = nullptr;
  return KbOf(sizeBytes_);
}

uint32_t MemoryAllocation::AllocatedSize() { return IsAllocated() ? KbOf(sizeBytes_) : 0; }
uint32_t MemoryAllocation::RequestedSize() { return KbOf(sizeBytes_); }

void* MemoryAllocation::LockAllocation(bool* lost) {
  bool missing;
  uint32_t deallocations;
  {
    std::lock_guard<std::mutex> guard(lock_);
    missing = data_ == nullptr;
    deallocations = deallocationCount_;
  }
  // A lock the budget refused (its table's lock not had in time) is not
  // counted: the next one asks the budget again.
  if (++lockCount_ == 1) {
    try {
      MemoryManager::LockAllocation(this);
    } catch (...) {
      --lockCount_;
      throw;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (lost) *lost = missing || deallocations != deallocationCount_;
  return data_;
}

void MemoryAllocation::UnlockAllocation() {
  int32_t count = lockCount_.load();
  while (count > 0 && !lockCount_.compare_exchange_weak(count, count - 1)) {
  }
  if (count != 1) return;
  // Refused: still locked, as the budget still has it.
  try {
    MemoryManager::UnlockAllocation(this);
  } catch (...) {
    ++lockCount_;
    throw;
  }
}

void* MemoryAllocation::GetAllocation() {
  std::lock_guard<std::mutex> guard(lock_);
  return data_;
}

// --- shared ---

std::string SharedMemoryAllocation::SectionFileName(const std::string& name) { return SectionFile::FileName(name); }

SharedMemoryAllocation::SharedMemoryAllocation(const std::string& name, uint32_t sizeBytes)
    : SharedMemoryAllocation(name, sizeBytes, false) {}

SharedMemoryAllocation::SharedMemoryAllocation(const std::string& name, uint32_t sizeBytes, bool readOnly)
    : name_(name), readOnly_(readOnly), sizeBytes_(sizeBytes) {
  try {
    MemoryManager::AddSharedAllocation(name, this);
  } catch (const std::runtime_error& e) {
    // The budget books nothing for a section that cannot be had: the
    // caller learns why. A section opened all the same (the table had no
    // room for it) goes with this object, which no destructor will end.
    std::string why;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      why = failure_;
      lockCount_ = 0;
      Deallocate();
    }
    if (why.empty()) throw;
    throw std::runtime_error(std::string(e.what()) + ": " + why);
  }
}

SharedMemoryAllocation::~SharedMemoryAllocation() {
  // The section's file goes first, while the table still names this process
  // as a holder: if the process dies before the table forgets it, the
  // cleaning of its entries removes what it left, and the name's next
  // creator never finds the old memory.
  lockCount_ = 0;
  Deallocate();
  try {
    MemoryManager::RemoveSharedAllocation(this);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "SharedMemoryAllocation::~SharedMemoryAllocation: %C\n", e.what());
  }
}

bool SharedMemoryAllocation::IsAllocated() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return fd_ >= 0;
}

uint32_t SharedMemoryAllocation::Allocate() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (fd_ >= 0) return KbOf(sectionBytes_);
  if (sizeBytes_ == 0) return 0;
  int fd = -1;
  uint64_t size = 0;
  try {
    // With this holder's lock; a section made here is sized before anybody
    // else can open it (see SectionFile.h).
    fd = SectionFile::Open(name_, sizeBytes_,
                           readOnly_ ? SectionFile::Opening::OpenExisting : SectionFile::Opening::CreateOrOpen, &size);
  } catch (const std::exception& e) {
    failure_ = e.what();
    CALPENO_LOG(LM_ERROR, "SharedMemoryAllocation::Allocate: %C\n", e.what());
    return 0;
  }
  // The section has its first holder's size: a smaller one cannot give what
  // is asked; a larger one is shared whole, and counted so.
  if (size < sizeBytes_) {
    failure_ = "section " + name_ + " holds " + std::to_string(size) + " bytes, fewer than the " +
               std::to_string(sizeBytes_) + " asked";
    CALPENO_LOG(LM_ERROR, "SharedMemoryAllocation::Allocate: %C\n", failure_.c_str());
    SectionFile::Release(fd, name_);
    return 0;
  }
  failure_.clear();
  fd_ = fd;
  sectionBytes_ = size;
  return KbOf(sectionBytes_);
}

uint32_t SharedMemoryAllocation::Deallocate() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (lockCount_ > 0) return 0;
  UnmapLocked();
  if (fd_ < 0) return 0;
  // The last holder gone, the section's memory goes back, as a section did
  // with its last handle; a holder that has just opened it keeps it.
  SectionFile::Release(fd_, name_);
  fd_ = -1;
  ++deallocationCount_;
  return KbOf(sectionBytes_);
}

uint32_t SharedMemoryAllocation::AllocatedSize() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return fd_ >= 0 ? KbOf(sectionBytes_) : 0;
}
uint32_t SharedMemoryAllocation::RequestedSize() { return KbOf(sizeBytes_); }

void* SharedMemoryAllocation::LockAllocation(bool* lost) {
  bool missing;
  uint32_t deallocations;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    missing = fd_ < 0;
    deallocations = deallocationCount_;
  }
  if (++lockCount_ == 1) {
    try {
      MemoryManager::LockSharedAllocation(this);
    } catch (...) {
      // Refused: not counted, and a section the refused lock opened again
      // (the budget did not book it) goes again.
      std::lock_guard<std::recursive_mutex> guard(lock_);
      if (--lockCount_ == 0 && missing) Deallocate();
      throw;
    }
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (lost) *lost = missing || deallocations != deallocationCount_;
  return view_;
}

void SharedMemoryAllocation::UnlockAllocation(bool unmap) {
  int32_t count = lockCount_.load();
  while (count > 0 && !lockCount_.compare_exchange_weak(count, count - 1)) {
  }
  if (count != 1) return;
  try {
    MemoryManager::UnlockSharedAllocation(this);
  } catch (...) {
    ++lockCount_;  // refused: still locked, as the budget still has it
    throw;
  }
  if (unmap) UnmapAllocation();
}

void* SharedMemoryAllocation::GetAllocation(uint32_t offset, uint32_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (viewBase_) return offset == viewOffset_ && length == viewLength_ ? view_ : nullptr;
  if (length == 0 || static_cast<uint64_t>(offset) + length > sizeBytes_ || fd_ < 0) return nullptr;
  void* mapped = MapViewOfFile(offset, length);
  if (!mapped) return nullptr;
  viewBase_ = mapped;
  viewBaseLength_ = length + offset % kGranularity;
  view_ = static_cast<uint8_t*>(mapped) + offset % kGranularity;
  viewOffset_ = offset;
  viewLength_ = length;
  return view_;
}

void SharedMemoryAllocation::UnmapAllocation() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  UnmapLocked();
}

void SharedMemoryAllocation::UnmapLocked() {
  if (viewBase_) munmap(viewBase_, viewBaseLength_);
  viewBase_ = view_ = nullptr;
  viewBaseLength_ = 0;
  viewOffset_ = viewLength_ = 0;
}

bool SharedMemoryAllocation::ReachableLocked(uint32_t offset, uint32_t length, const char* what) const {
  if (fd_ >= 0 && static_cast<uint64_t>(offset) + length <= sizeBytes_) return true;
  CALPENO_LOG(LM_ERROR, "SharedMemoryAllocation::%C: %u bytes at %u of section %C (%u bytes%C)\n", what, length,
              offset, name_.c_str(), sizeBytes_, fd_ >= 0 ? "" : ", not allocated");
  return false;
}

bool SharedMemoryAllocation::Write(uint32_t offset, const void* data, uint32_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (length == 0) return true;
  if (readOnly_) {
    CALPENO_LOG(LM_ERROR, "SharedMemoryAllocation::Write: section %C is open for reading only\n", name_.c_str());
    return false;
  }
  if (!ReachableLocked(offset, length, "Write")) return false;
  if (!Platform::WriteAt(fd_, data, length, offset)) {
    CALPENO_LOG(LM_ERROR, "SharedMemoryAllocation::Write: section %C at %u: %C\n", name_.c_str(), offset,
                std::strerror(errno));
    return false;
  }
  return true;
}

bool SharedMemoryAllocation::Read(uint32_t offset, void* data, uint32_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (length == 0) return true;
  if (!ReachableLocked(offset, length, "Read")) return false;
  // The section is never shorter than asked (Allocate refuses one), so an
  // early end (EIO) means its file was cut by somebody else.
  if (!Platform::ReadAt(fd_, data, length, offset)) {
    CALPENO_LOG(LM_ERROR, "SharedMemoryAllocation::Read: section %C at %u: %C\n", name_.c_str(), offset,
                errno == EIO ? "the section ends early" : std::strerror(errno));
    return false;
  }
  return true;
}

bool SharedMemoryAllocation::TakeName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (fd_ < 0 || readOnly_) {
    errno = EBADF;
    return false;
  }
  if (!SectionFile::Name(name_, name)) return false;
  name_ = name;
  return true;
}

uint64_t SharedMemoryAllocation::SectionBytes() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return fd_ >= 0 ? sectionBytes_ : 0;
}

namespace {

// Whether two sections of one size hold the same bytes, read through their
// files a slice at a time.
bool SameBytes(SharedMemoryAllocation& a, SharedMemoryAllocation& b, uint32_t bytes) {
  constexpr uint32_t kSlice = 1u << 20;
  std::unique_ptr<uint8_t[]> x(new (std::nothrow) uint8_t[kSlice]), y(new (std::nothrow) uint8_t[kSlice]);
  if (!x || !y) return false;
  for (uint32_t at = 0; at < bytes; at += kSlice) {
    const uint32_t n = std::min(kSlice, bytes - at);
    if (!a.Read(at, x.get(), n) || !b.Read(at, y.get(), n) || std::memcmp(x.get(), y.get(), n) != 0) return false;
  }
  return true;
}

}  // namespace

SharedMemoryAllocation::Publishing SharedMemoryAllocation::Publish(std::unique_ptr<SharedMemoryAllocation>& section,
                                                                   const std::string& name) {
  if (!section || !section->IsAllocated()) return Publishing::Failed;
  const uint32_t bytes = section->RequestedSizeInBytes();
  // A name nobody holds any more, or one its last holder is letting go,
  // is free again after a look or two.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (section->TakeName(name)) {
      // Booked under its new name: the section of the name is opened once
      // more (this holder's lock keeps it the same file) and the booking
      // under the old name goes with the old allocation. Without the new
      // booking the old allocation stays, as the section of the name.
      try {
        std::unique_ptr<SharedMemoryAllocation> named(new SharedMemoryAllocation(name, bytes));
        if (named->IsAllocated()) section = std::move(named);
      } catch (const std::exception& e) {
        CALPENO_LOG(LM_WARNING, "SharedMemoryAllocation::Publish: %C stays booked under its old name: %C\n",
                    name.c_str(), e.what());
      }
      return Publishing::Named;
    }
    if (errno != EEXIST) {
      CALPENO_LOG(LM_ERROR, "SharedMemoryAllocation::Publish: %C cannot be given the name %C: %C\n",
                  section->Name().c_str(), name.c_str(), std::strerror(errno));
      return Publishing::Failed;
    }
    std::unique_ptr<SharedMemoryAllocation> found;
    try {
      found.reset(new ReadOnlySharedMemoryAllocation(name, bytes));
    } catch (const std::exception&) {
      // Smaller than this section (another stream or level), or nobody
      // holds it: the latter goes, and the name is tried again (a few times:
      // one held stays).
      SectionFile::RemoveIfUnheld(name);
      continue;
    }
    if (found->SectionBytes() != bytes || !SameBytes(*section, *found, bytes)) return Publishing::Differs;
    section->UnmapAllocation();
    section = std::move(found);
    return Publishing::Joined;
  }
  return Publishing::Differs;
}

std::string SharedMemoryAllocation::OwnName(const std::string& name, uint64_t serial) {
  return name + ".own." + std::to_string(getpid()) + "." + std::to_string(serial);
}

void* SharedMemoryAllocation::MapViewOfFile(uint32_t offset, uint32_t length) {
  return MapView(fd_, offset, length, PROT_READ | PROT_WRITE);
}

ReadOnlySharedMemoryAllocation::ReadOnlySharedMemoryAllocation(const std::string& name, uint32_t sizeBytes)
    : SharedMemoryAllocation(name, sizeBytes, true) {}

void* ReadOnlySharedMemoryAllocation::MapViewOfFile(uint32_t offset, uint32_t length) {
  return MapView(Descriptor(), offset, length, PROT_READ);
}

// --- factory ---

IMemoryAllocation* MemoryAllocationFactory::CreateMemoryAllocation(uint32_t sizeBytes, void* data) {
  try {
    return new MemoryAllocation(sizeBytes, data);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "MemoryAllocationFactory: %C\n", e.what());
    return nullptr;
  }
}

IMemoryAllocation* MemoryAllocationFactory::CreateSharedMemoryAllocation(std::string& name, uint32_t sizeBytes) {
  try {
    return new SharedMemoryAllocation(name, sizeBytes);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "MemoryAllocationFactory: %C\n", e.what());
    return nullptr;
  }
}

IMemoryAllocation* MemoryAllocationFactory::CreateReadOnlySharedMemoryAllocation(std::string& name,
                                                                                 uint32_t sizeBytes) {
  try {
    return new ReadOnlySharedMemoryAllocation(name, sizeBytes);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "MemoryAllocationFactory: %C\n", e.what());
    return nullptr;
  }
}

// --- locker ---

MemAllocLocker::MemAllocLocker(IMemoryAllocation* allocation) : allocation_(allocation) {
  if (allocation_) {
    allocation_->LockAllocation(&lost_);
    locked_ = true;
  }
}

MemAllocLocker::~MemAllocLocker() {
  if (locked_ && allocation_) {
    try {
      allocation_->UnlockAllocation();
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_ERROR, "MemAllocLocker::~MemAllocLocker: %C\n", e.what());
    }
  }
}

bool MemAllocLocker::Attach(IMemoryAllocation* allocation) {
  allocation_ = allocation;
  lost_ = false;
  locked_ = false;
  if (!allocation_) return false;
  allocation_->LockAllocation(&lost_);
  // The lock is taken whatever address comes back (a shared allocation has
  // none until a view is mapped): the locker must unlock it.
  locked_ = true;
  return true;
}

IMemoryAllocation* MemAllocLocker::Detach() {
  IMemoryAllocation* allocation = allocation_;
  allocation_ = nullptr;
  locked_ = lost_ = false;
  return allocation;
}

void* MemAllocLocker::GetData() { return allocation_ && locked_ ? allocation_->GetAllocation() : nullptr; }
