// The scope of every access to component data. A guard holds the study
// file's lock for its whole life, marks the components it is given as in a
// transaction (the mark VqkComponent::Read and Write demand) and, at Commit,
// makes them durable when made with sync on. How changes reach the file is
// a strategy: the guard always installs DirectAccess, under which changes go
// straight into the shared mapping.
//
// With sync on, the file defers its flushes while the guard lives
// (FileRef::DeferFlushes): components created and used sizes set meanwhile
// are handed to the file, and Commit makes them durable with the held
// components' headers and used bytes in one flush of each file. A guard that
// ends without Commit flushes what its scope left unflushed.
//
// A guard that cannot take the lock raises OSError "Could not acquire lock:"
// (after logging 1812 or 1814) rather than going on unprotected.
//
// Threads: a guard belongs to the thread that made it (the lock is
// recursive per thread). Guards of several threads on one component take
// turns on the file lock; everything a guard changes on a component (its
// mark) happens while the lock is held.
#pragma once

#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "vexelon/VexelonExport.h"
#include "vexelon/VqkFF/VqkComponent.h"

class VqkFF;

typedef std::list<std::pair<bool, VqkComponentPtr>> TransactionComponents;

// How the changes of a transaction reach the file.
class VEXELON_EXPORT TransactionBase {
 public:
  virtual ~TransactionBase() = default;
  virtual void EnterTxn(VqkComponentPtr& component) = 0;
  virtual void ExitTxn(VqkComponentPtr& component) = 0;
  // 0 on success.
  virtual int CommitTxn(TransactionComponents& components) = 0;
  virtual const char* Name() const = 0;
};

// Changes go straight into the shared mapping: nothing to enter, leave or
// commit.
class VEXELON_EXPORT DirectAccess : public TransactionBase {
 public:
  void EnterTxn(VqkComponentPtr&) override {}
  void ExitTxn(VqkComponentPtr&) override {}
  int CommitTxn(TransactionComponents&) override { return 0; }
  const char* Name() const override { return "Read/Write"; }
};

// Keeps the changes of a transaction in copy-on-write pages of the
// components' mappings (the file is untouched meanwhile) and commits them
// through the crash log: the changed pages, cut to each component's header
// and used bytes, become log blocks; the log is committed, replayed into the
// file and dropped. The log holds 32-bit offsets: a component reaching past
// 2 GiB raises TransactionError. The guard does not install it; a caller
// that wants it drives it itself.
class VEXELON_EXPORT WriteCopyTransaction : public TransactionBase {
 public:
  // Component mapping copy-on-write, and shared again.
  void EnterTxn(VqkComponentPtr& component) override;
  void ExitTxn(VqkComponentPtr& component) override;
  // -1 without components, else 0 once the changes are in the file.
  int CommitTxn(TransactionComponents& components) override;
  const char* Name() const override { return "WriteTXN"; }
};

class VEXELON_EXPORT TransactionGuard {
 public:
  // On the whole file; components join with Add or VqkFF::OpenComponents.
  TransactionGuard(VqkFF& file, int sync);
  // On one component, which joins at once.
  TransactionGuard(const VqkComponentPtr& component, int sync);
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

  // Installs DirectAccess; the guard counts as committed from here on.
  void Init(int);
  // Adds a component (once: the same mapped data is held only once). An
  // empty pointer raises TransactionError "Null component".
  void Add(const VqkComponentPtr& component);
  // The strategy's commit, then with sync on every component's header and
  // used bytes, and whatever else the file was handed, made durable by one
  // flush per file (FileWriteError when it fails).
  int Commit();
  void Components(std::vector<VqkComponentPtr>& out) const;

 private:
  void DeferFlushes(const FileRefPtr& file);
  TransactionComponents components_;
  FileRefPtr deferred_;  // the file whose flushes wait for Commit (sync on)
  iFileLock* lock_;
  std::unique_ptr<TransactionBase> strategy_;
  bool committed_;
  bool sync_;
};
