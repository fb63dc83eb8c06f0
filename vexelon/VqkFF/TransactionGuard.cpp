#include "vexelon/VqkFF/TransactionGuard.h"

#include "platform/Log.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/VqkFF.h"

TransactionGuard::TransactionGuard(VqkFF& file, int sync) : lock_(nullptr), committed_(false), sync_(sync != 0) {
  iFileLock& lock = file.GetFileLock();
  if (lock.acquire() != 0) {
    CALPENO_LOG_ID(1814, LM_ERROR,
                   "TransactionGuard::TransactionGuard: Could not acquire the lock on file %s. OS Error: %m.\n",
                   file.path().c_str());
    throw OSError("Could not acquire lock:", file.path().c_str(), __FILE__, __LINE__);
  }
  lock_ = &lock;
  Init(0);
}

TransactionGuard::TransactionGuard(const VqkComponentPtr& component, int sync)
    : lock_(nullptr), committed_(false), sync_(sync != 0) {
  if (!component.get()) throw TransactionError("Null component", nullptr, __FILE__, __LINE__);
  VqkComponentPtr held = component;
  iFileLock& lock = held->FileLock();
  if (lock.acquire() != 0) {
    CALPENO_LOG_ID(1812, LM_ERROR,
                   "TransactionGuard::TransactionGuard: Could not acquire the lock on component in file %s. OS "
                   "Error: %m.\n",
                   held->FilePath().c_str());
    throw OSError("Could not acquire lock:", held->FilePath().c_str(), __FILE__, __LINE__);
  }
  lock_ = &lock;
  try {
    Init(0);
    Add(component);
  } catch (...) {
    lock_->release();
    throw;
  }
}

TransactionGuard::~TransactionGuard() {
  if (!committed_ && !components_.empty())
    CALPENO_LOG_ID(1816, LM_WARNING,
                   "TransactionGuard::~TransactionGuard: A %s transaction on file %s was not commited.\n",
                   strategy_->Name(), components_.front().second->FilePath().c_str());
  if (sync_ && !components_.empty()) components_.front().second->TouchFile();
  for (auto& held : components_) {
    strategy_->ExitTxn(held.second);
    held.second->inTransaction(held.first);
  }
  components_.clear();  // components go while the lock is still held
  strategy_.reset();
  if (lock_) lock_->release();
}

void TransactionGuard::Init(int) {
  strategy_.reset(new DirectAccess);
  committed_ = true;
}

void TransactionGuard::Add(const VqkComponentPtr& component) {
  if (!component.get()) throw TransactionError("Null component", nullptr, __FILE__, __LINE__);
  for (const auto& held : components_)
    if (held.second->MappedRegion() == component->MappedRegion() && held.second->Id() == component->Id()) return;
  VqkComponentPtr joined = component;
  joined->inTransaction(true);
  components_.push_back(std::make_pair(true, joined));
  strategy_->EnterTxn(components_.back().second);
}

int TransactionGuard::Commit() {
  const int rc = strategy_->CommitTxn(components_);
  if (sync_ && rc == 0)
    for (auto& held : components_) held.second->Sync(-1);
  committed_ = true;
  return rc;
}

void TransactionGuard::Components(std::vector<VqkComponentPtr>& out) const {
  for (const auto& held : components_) out.push_back(held.second);
}
