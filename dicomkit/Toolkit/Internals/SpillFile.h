// A file for bytes that do not stay in memory (a received data set past its
// memory hold), which no other account, and no other part of this process,
// can name: made without a name at all where the file system can
// (Platform::CreateUnnamedFile), else in a folder of its own, mode 0700,
// under a name nobody can foresee, through a descriptor of that folder
// (opened without following a link and checked as this process's own, so a
// folder swapped for a link or another's meanwhile is refused),
// O_EXCL|O_NOFOLLOW, its name and folder removed at once through the
// descriptors. From then on only descriptors reach it: the writer's, and
// the readers' that DCMTK makes for the values it reads later (each reads at
// its own offset, so they may run on any thread). The file goes when the
// last of them is closed: with the data set whose values it holds, also
// after a crash; or, kept by the thread that received into it
// (ForNextDataSet), when that thread ends or takes another; a kept file is
// emptied as soon as the last reader of its data set lets go.
//
// Its readers take the file in windows of kSpillReadWindowBytes (a read
// that large or larger straight from the file), since DCMTK asks for a data
// set's bytes a field at a time.
//
// Where: the toolkit's temporary folder (TEMP_FILE_DIRECTORY) when the host
// set one, else $TMPDIR, else /tmp. A planted file, link or folder in that
// folder is never opened, written or followed.
//
// What the spill files of the whole process hold together (every
// association's data sets, those being received and those still held) is
// counted against the spill folder's total: SPILL_FOLDER_TOTAL when the
// host set it, else half of what the folder's file system has free (and
// what they hold already), read when a data set takes its file. A write
// that would pass it is refused (PastTotal) and writes nothing, so a few
// peers' deflated bytes cannot fill the disk; the bytes count until the
// data set's last reader lets go of them.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dicomkit/DicomkitExport.h"
#include "platform/FileDescriptor.h"

namespace Toolkit {

// The default spill folder total is the free space of its file system
// divided by this.
constexpr uint64_t kSpillFolderShareDivisor = 2;

// Bytes the spill files of this process hold now.
DICOMKIT_EXPORT uint64_t SpilledBytes();

struct SpillCharge;

constexpr size_t kSpillReadWindowBytes = 64u << 10;
// A spill file that held more than this is not used again: it goes with
// its data set, its pages with it.
constexpr uint64_t kReusedSpillBytes = 16u << 20;

class SpillFile {
 public:
  SpillFile() = default;

  // A new, empty file under `folder` ("" for $TMPDIR or /tmp), read in
  // windows of `readWindowBytes`. Empty on failure, with a sentence naming
  // the folder and the cause in `failure`.
  static SpillFile Create(const std::string& folder, std::string& failure,
                          size_t readWindowBytes = kSpillReadWindowBytes);

  // A file for the data set this thread receives next: the one the last
  // data set of this thread and process went to, emptied, when nothing holds
  // it any more (no value of that data set is left to read from it) and it
  // was made under `folder` and grew no larger than kReusedSpillBytes; else
  // a new one (Create), kept for the next. So a stream of data sets costs
  // no new file, and no freed one, each.
  static SpillFile ForNextDataSet(const std::string& folder, std::string& failure,
                                  size_t readWindowBytes = kSpillReadWindowBytes);

  bool empty() const { return !file_; }
  int Descriptor() const { return file_ ? file_->get() : -1; }

  // Appends `count` bytes; false when they were not all written, or
  // (errno ENOSPC, nothing written) when they would take the spill files
  // past the spill folder's total.
  bool Append(const char* bytes, size_t count);
  // Appends `firstCount` bytes and then `secondCount` more, in one write
  // where the system takes them whole.
  bool Append(const char* first, size_t firstCount, const char* second, size_t secondCount);
  uint64_t Size() const { return size_; }
  size_t ReadWindowBytes() const { return readWindowBytes_; }
  // An append was refused as past the spill folder's total, which was this.
  bool PastTotal() const;
  uint64_t Total() const;

  // A DCMTK input stream over the file from `offset`, whose factories (kept
  // by the values DCMTK leaves unread) share the descriptor.
  std::unique_ptr<DcmInputStream> NewInputStream(uint64_t offset = 0) const;

  // Where the value that `factory` reads lies, when it is one that a spill
  // file's stream left in the file: its descriptor (shared with the file's
  // readers; valid while `factory` lives), its offset and its length there.
  // A value of odd length lies in the file as it came (DCMTK's length field
  // says one byte more, and its reads of the value end with a zero pad).
  // False for any other factory (a null one among them).
  static bool ValueAt(const DcmInputStreamFactory* factory, int& descriptor, uint64_t& offset, uint64_t& length);

  // Gives each value of odd length that a read of `dataset` (in `xfer`,
  // from a spill file's stream) left in the file its padded length, as a
  // value read into memory has it: DCMTK keeps such a value's odd length
  // until it loads or copies it, so group lengths came out one short.
  // Reads of the value end with the zero pad (ValueAt).
  static void PadOddValues(DcmItem& dataset, E_TransferSyntax xfer);
  // A stream as NewInputStream's from the file's start that ends after its
  // first `size` bytes (no later than the file ends).
  std::unique_ptr<DcmInputStream> NewInputStreamUpTo(uint64_t size) const;

  // This file is not used again for another data set (its data set did not
  // end whole, or grew large): it goes with its last holder.
  void Unkeep();

 private:
  void Hold(std::shared_ptr<Platform::FileDescriptor> file);
  bool Charge(uint64_t count);
  bool Write(const char* bytes, size_t count);

  std::shared_ptr<Platform::FileDescriptor> file_;
  std::shared_ptr<SpillCharge> charge_;  // this data set's share of the total
  uint64_t size_ = 0;
  size_t readWindowBytes_ = kSpillReadWindowBytes;
};

}  // namespace Toolkit
