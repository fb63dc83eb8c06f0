// The allocation objects of the memory budget: a private buffer
// (MemoryAllocation), a named section that several processes map
// (SharedMemoryAllocation) and a read-only view of one
// (ReadOnlySharedMemoryAllocation). Each registers with the budget
// (MemoryManager) when built, locked, and unregisters when destroyed. While
// unlocked the budget may free its memory; the next lock gets new memory and
// reports through `lost` that the contents are gone.
//
// A named section is a file in the runtime folder of the machine-wide
// manager (platform/RuntimeFolder.h), "section-v2.<name escaped>", mode 0660 in
// a folder only the system's accounts (or, per user, its owner) may enter:
// never readable by every account. An existing section smaller than asked
// for is an allocation failure (never a mapping past its end); one larger is
// shared whole and counted at its real size, its first holder's. A read-only
// allocation only opens a section that a holder keeps: a name nobody made is
// an allocation failure, never a fresh section of zeros.
//
// What a reader of a section may rely on. A section starts as zeros, and
// each of its bytes is only ever those zeros or a byte some writer stored
// there. Nothing more: a Write is not one step for readers (the system
// copies page by page, and every mapping sees each store as it lands), so a
// Read, or a look through a mapping, made while a Write of the same bytes
// runs, in this process or another, may see any mix of the old bytes and
// the new, even for a view of a few KB. The section says nothing about
// whether a view is complete; its writer does: it writes the view whole,
// and only then hands out the view's name (or stores, last, a mark that its
// readers read first). A reader that opens a name it was given after that
// reads the final bytes. One that reads earlier (a name it learnt before the
// writer's word) may find zeros, or part of the view among zeros: the
// view is not complete until the writer says so. A view is written once,
// into a section that is new (a new name, or one whose holders have all
// gone), and never rewritten in place while it may be read, which would show
// its readers a mix of two views: new contents go under a new name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "memory/memproxy/MemoryManager.h"

// The user's face of an allocation.
class MEMPROXY_EXPORT IMemoryAllocation {
 public:
  virtual ~IMemoryAllocation() = default;
  // Locks it (re-allocating freed memory); `lost` says whether the contents
  // had gone. Returns the memory's address (null when there is none).
  virtual void* LockAllocation(bool* lost) = 0;
  virtual void UnlockAllocation() = 0;
  virtual bool IsLocked() = 0;
  virtual void* GetAllocation() = 0;
};

class MEMPROXY_EXPORT MemoryAllocation : public IManageMemoryAllocation, public IMemoryAllocation {
 public:
  // `data`: null (allocated here) or a buffer of sizeBytes from new[], taken
  // over. Registers (throws std::runtime_error when it cannot).
  MemoryAllocation(uint32_t sizeBytes, void* data);
  // Unregisters; never throws (a failure is logged).
  ~MemoryAllocation() override;
  MemoryAllocation(const MemoryAllocation&) = delete;
  MemoryAllocation& operator=(const MemoryAllocation&) = delete;

  bool IsAllocated() override;
  uint32_t Allocate() override;
  uint32_t Deallocate() override;
  uint32_t AllocatedSize() override;
  uint32_t RequestedSize() override;
  uint32_t RequestedSizeInBytes() const { return sizeBytes_; }
  void SetCookie(void* cookie) override { cookie_ = cookie; }
  void* GetCookie() override { return cookie_; }

  // Returns the buffer (the original returned null, so a locker could never
  // tell that the lock was taken).
  void* LockAllocation(bool* lost) override;
  void UnlockAllocation() override;
  bool IsLocked() override { return lockCount_ != 0; }
  void* GetAllocation() override;

 private:
  // Atomic as the shared allocation's: the study transport's header cache
  // locks one allocation from several threads.
  std::atomic<int32_t> lockCount_{1};
  uint32_t deallocationCount_ = 0;
  uint32_t sizeBytes_;
  uint8_t* data_;
  std::mutex lock_;
  void* cookie_ = nullptr;
};

class MEMPROXY_EXPORT SharedMemoryAllocation : public IManageMemoryAllocation, public IMemoryAllocation {
 public:
  // Registers (creating or opening the section); throws std::runtime_error
  // when it cannot register or the section cannot be had.
  SharedMemoryAllocation(const std::string& name, uint32_t sizeBytes);
  ~SharedMemoryAllocation() override;
  SharedMemoryAllocation(const SharedMemoryAllocation&) = delete;
  SharedMemoryAllocation& operator=(const SharedMemoryAllocation&) = delete;

  bool IsAllocated() override;
  uint32_t Allocate() override;
  uint32_t Deallocate() override;
  uint32_t AllocatedSize() override;
  uint32_t RequestedSize() override;
  uint32_t RequestedSizeInBytes() const { return sizeBytes_; }
  void SetCookie(void* cookie) override { cookie_ = cookie; }
  void* GetCookie() override { return cookie_; }

  // Returns the current view's address for the requested offset (null when
  // no view is mapped).
  void* LockAllocation(bool* lost) override;
  void UnlockAllocation() override { UnlockAllocation(false); }
  virtual void UnlockAllocation(bool unmap);
  bool IsLocked() override { return lockCount_ > 0; }
  void* GetAllocation() override { return GetAllocation(0, sizeBytes_); }
  // Maps `length` bytes at `offset` (one view at a time): null for a range
  // outside the section, a zero length, or another range than the mapped one.
  virtual void* GetAllocation(uint32_t offset, uint32_t length);
  virtual void UnmapAllocation();
  // Copy `length` bytes into (Write) or out of (Read) the section at
  // `offset` through its file, mapping nothing: every process that maps the
  // section sees the written bytes at once, as if they had been stored
  // through a view. A page reached through a new mapping costs a fault each
  // time, so a writer or reader of a whole view goes this way. False (and
  // nothing or only part copied when the system fails midway) for a range
  // outside the section, no section, a read-only allocation's Write, or a
  // failed system call (logged). A zero length is true.
  bool Write(uint32_t offset, const void* data, uint32_t length);
  bool Read(uint32_t offset, void* data, uint32_t length);

  // Gives the section, whole as this holder wrote it, the name `name` in one
  // step, while no section has that name: its holders keep it, and an opener
  // of `name` finds it, or, before, none (never a part of it). From then on
  // this allocation is the section of `name` (its registration with the
  // budget keeps the name it was made under). False when the name is taken
  // (errno EEXIST), or for a read-only allocation or one with no section.
  bool TakeName(const std::string& name);
  const std::string& Name() const { return name_; }
  // The open section's real size (at least the size asked; 0 without one).
  uint64_t SectionBytes();

  // How Publish left a section.
  enum class Publishing {
    Named,    // the section went under the name
    Joined,   // the name held the same bytes; `section` is now that one
    Differs,  // the name holds other bytes (or another size): kept apart
    Failed,   // not under the name (logged); kept apart
  };
  // Puts a section its holder has written whole, and never writes again,
  // under a name several holders share: given the name in one step when it
  // is free (TakeName), so that nobody ever finds part of it there, and
  // then held under that name; when the name holds a section already (made
  // so, whole, by its first holder), that one replaces `section` only if it
  // holds exactly the same bytes. A section of the name nobody holds any
  // more goes first. `section` is left as it was when it is not under the
  // name.
  static Publishing Publish(std::unique_ptr<SharedMemoryAllocation>& section, const std::string& name);
  // The name of a holder's own section beside the shared `name`: the
  // shared name's characters and digits only (".own.", the process,
  // `serial`), which no shared name of a level or stream can be, nor any
  // other holder's.
  static std::string OwnName(const std::string& name, uint64_t serial);
  // The file of the section of this name.
  static std::string SectionFileName(const std::string& name);

 protected:
  // `readOnly`: only an existing section is opened (set before the
  // registration, which allocates).
  SharedMemoryAllocation(const std::string& name, uint32_t sizeBytes, bool readOnly);
  virtual void* MapViewOfFile(uint32_t offset, uint32_t length);
  int Descriptor() const { return fd_; }

 private:
  void UnmapLocked();
  // The range check of Write and Read, under the lock.
  bool ReachableLocked(uint32_t offset, uint32_t length, const char* what) const;

  std::string name_;
  const bool readOnly_;
  uint64_t sectionBytes_ = 0;  // the open section's real size
  std::string failure_;        // why the last Allocate had no section
  std::atomic<int32_t> lockCount_{1};
  uint32_t deallocationCount_ = 0;
  uint32_t sizeBytes_;
  int fd_ = -1;
  std::recursive_mutex lock_;
  void* viewBase_ = nullptr;
  size_t viewBaseLength_ = 0;
  void* view_ = nullptr;
  uint32_t viewOffset_ = 0;
  uint32_t viewLength_ = 0;
  void* cookie_ = nullptr;
};

class MEMPROXY_EXPORT ReadOnlySharedMemoryAllocation : public SharedMemoryAllocation {
 public:
  ReadOnlySharedMemoryAllocation(const std::string& name, uint32_t sizeBytes);

 protected:
  void* MapViewOfFile(uint32_t offset, uint32_t length) override;
};

class MEMPROXY_EXPORT MemoryAllocationFactory {
 public:
  MemoryAllocationFactory() = delete;
  // Each returns the new object's user face, or null when it cannot be built.
  static IMemoryAllocation* CreateMemoryAllocation(uint32_t sizeBytes, void* data);
  static IMemoryAllocation* CreateSharedMemoryAllocation(std::string& name, uint32_t sizeBytes);
  static IMemoryAllocation* CreateReadOnlySharedMemoryAllocation(std::string& name, uint32_t sizeBytes);
};

// Holds an allocation locked for a scope.
class MEMPROXY_EXPORT MemAllocLocker {
 public:
  explicit MemAllocLocker(IMemoryAllocation* allocation = nullptr);
  ~MemAllocLocker();
  MemAllocLocker(const MemAllocLocker&) = delete;
  MemAllocLocker& operator=(const MemAllocLocker&) = delete;

  // Locks it; true when the lock was taken (the allocation then has memory).
  bool Attach(IMemoryAllocation* allocation);
  // Forgets the allocation without unlocking it.
  IMemoryAllocation* Detach();
  void* GetData();
  bool IsDirty() const { return locked_ && lost_; }

 private:
  IMemoryAllocation* allocation_ = nullptr;
  bool lost_ = false;
  bool locked_ = false;
};
