#include "memory/memproxy/Internals/KeptSections.h"

#include <unistd.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "memory/memproxy/MemoryManager.h"
#include "memory/memutil/SectionFile.h"
#include "platform/Log.h"
#include "platform/RuntimeFolder.h"

namespace MemoryBudget {
namespace Internals {

// One kept section, as the budget sees it: a private allocation that it can
// free (the file ends) but never make again.
class KeptSection final : public IManageMemoryAllocation {
 public:
  KeptSection(std::string name, uint64_t bytes, int fd, std::string keptFile)
      : name_(std::move(name)), keptFile_(std::move(keptFile)), bytes_(bytes), fd_(fd) {
    try {
      keptPath_ = Platform::RuntimeFolder(SectionFile::Scope()) + "/" + keptFile_;
    } catch (const std::exception&) {
      // Then only the cleaning after the process removes it, should it end
      // without Fini.
    }
  }
  ~KeptSection() override { End(); }
  KeptSection(const KeptSection&) = delete;
  KeptSection& operator=(const KeptSection&) = delete;

  bool IsAllocated() override {
    std::lock_guard<std::mutex> guard(lock_);
    return fd_ >= 0;
  }
  uint32_t Allocate() override { return AllocatedSize(); }
  uint32_t Deallocate() override { return End(); }
  uint32_t AllocatedSize() override {
    std::lock_guard<std::mutex> guard(lock_);
    return fd_ >= 0 ? Kb() : 0;
  }
  uint32_t RequestedSize() override { return Kb(); }
  void SetCookie(void* cookie) override { cookie_ = cookie; }
  void* GetCookie() override { return cookie_; }

  bool Is(const std::string& name, uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    return fd_ >= 0 && bytes_ == bytes && name_ == name;
  }
  // The file back under its name for a new holder, or -1.
  int Reinstate() {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0) return -1;
    const int fd = fd_;
    fd_ = -1;
    if (SectionFile::Reinstate(fd, keptFile_, name_)) return fd;
    SectionFile::DiscardKept(fd, keptFile_);
    return -1;
  }
  uint32_t End() {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0) return 0;
    SectionFile::DiscardKept(fd_, keptFile_);
    fd_ = -1;
    return Kb();
  }
  // At the process's end without Fini (the budget is gone by then): the
  // file goes rather than wait for the cleaning after the process. Not in a
  // forked child, whose copy of the list is its parent's.
  void EndAtExit() {
    if (fd_ < 0 || getpid() != keeper_) return;
    if (!keptPath_.empty()) unlink(keptPath_.c_str());
    close(fd_);
    fd_ = -1;
  }
  bool registered = false;

 private:
  uint32_t Kb() const { return static_cast<uint32_t>((bytes_ + 1023) / 1024); }

  const std::string name_, keptFile_;
  const uint64_t bytes_;
  std::string keptPath_;
  const pid_t keeper_ = getpid();
  std::mutex lock_;  // the budget's threads free it while a holder takes it
  int fd_;
  void* cookie_ = nullptr;
};

namespace {

std::mutex s_lock;
std::deque<std::shared_ptr<KeptSection>> s_kept;  // the oldest first

// Destroyed before s_kept, at exit or when the library is unloaded.
struct EndedAtExit {
  ~EndedAtExit() {
    for (const auto& kept : s_kept) kept->EndAtExit();
  }
} s_endedAtExit;

// Out of the budget, then ended. Never under s_lock: the budget's own lock
// is taken here, and its threads free a kept section under it.
void Unregister(const std::shared_ptr<KeptSection>& kept) {
  if (kept->registered) {
    try {
      MemoryManager::RemoveAllocation(kept.get());
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_ERROR, "KeptSections: %C\n", e.what());
    }
    kept->registered = false;
  }
  kept->End();
}

}  // namespace

void KeptSections::Keep(const std::string& name, uint64_t bytes, int fd, const std::string& keptFile) {
  auto kept = std::make_shared<KeptSection>(name, bytes, fd, keptFile);
  try {
    MemoryManager::AddAllocation(kept.get());
    kept->registered = true;
    MemoryManager::UnlockAllocation(kept.get());
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_DEBUG, "KeptSections: section %C not kept: %C\n", name.c_str(), e.what());
    Unregister(kept);
    return;
  }
  std::vector<std::shared_ptr<KeptSection>> ended;
  {
    std::lock_guard<std::mutex> guard(s_lock);
    for (auto it = s_kept.begin(); it != s_kept.end();) {
      if ((*it)->IsAllocated()) {
        ++it;
      } else {
        ended.push_back(*it);
        it = s_kept.erase(it);
      }
    }
    s_kept.push_back(std::move(kept));
    while (s_kept.size() > kMaxKept) {
      ended.push_back(s_kept.front());
      s_kept.pop_front();
    }
  }
  for (const auto& one : ended) Unregister(one);
}

std::unique_ptr<KeptSections::Taken> KeptSections::Take(const std::string& name, uint64_t bytes) {
  std::lock_guard<std::mutex> guard(s_lock);
  for (auto it = s_kept.begin(); it != s_kept.end(); ++it) {
    if (!(*it)->Is(name, bytes)) continue;
    std::shared_ptr<KeptSection> kept = *it;
    s_kept.erase(it);
    return std::make_unique<Taken>(std::move(kept));
  }
  return nullptr;
}

KeptSections::Taken::~Taken() { Unregister(kept_); }

int KeptSections::Taken::Reinstate() { return kept_->Reinstate(); }

void KeptSections::EndAll() {
  std::deque<std::shared_ptr<KeptSection>> all;
  {
    std::lock_guard<std::mutex> guard(s_lock);
    all.swap(s_kept);
  }
  for (const auto& one : all) Unregister(one);
}

}  // namespace Internals
}  // namespace MemoryBudget
