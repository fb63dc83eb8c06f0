// The study file under fuzzing: the input is the whole file. It is written
// to a scratch folder and opened read-only (a file that needs a repair is
// then opened read-write, as callers do), every component is listed by id
// and by name and read whole; then a fresh copy is opened read-write,
// listed and read the same way, and a component is created, written, grown
// and deleted in it. Refusals (exceptions) are fine; anything else that
// escapes, crashes or reads or writes outside the file is a finding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "platform/FileAccess.h"
#include "platform/testing/TestKit.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace StudyFileFuzz {

// Reads a component whole; a used size beyond what any file of `limit`
// bytes could hold is read only up to that limit, so the component itself
// has to refuse what lies beyond.
inline void ReadWhole(VqkComponentPtr component, size_t limit) {
  long used = component->UsedSize();
  if (used < 0) used = 0;
  if (static_cast<size_t>(used) > limit) used = static_cast<long>(limit);
  std::vector<uint8_t> bytes(static_cast<size_t>(used) + 1);
  TransactionGuard guard(component, 0);
  component->SeekAbsolute(0);
  component->Read(bytes.data(), used);
  component->GetComponentCRC();
  component->CalculateComponentCRC(used);
  component->UID();
  component->Version();
}

template <typename Body>
inline void Attempt(Body&& body) {
  try {
    body();
  } catch (const std::exception&) {
  }
}

// Lists and reads every live component of an open file. The number of
// components read.
inline int ReadAll(VqkFF& file, size_t limit) {
  int read = 0;
  std::vector<uint64_t> ids;
  Attempt([&] { file.List(ids, -1, -1); });
  for (size_t i = 0; i < ids.size() && i < 64; ++i) {
    Attempt([&] {
      ReadWhole(file.OpenComponent(ids[i]), limit);
      ++read;
    });
  }
  std::vector<ACE_CString> names;
  Attempt([&] { file.List(names, -1, 0); });
  for (size_t i = 0; i < names.size() && i < 64; ++i) {
    Attempt([&] { ReadWhole(file.OpenComponent(names[i].c_str(), -1), limit); });
  }
  Attempt([&] {
    file.Version();
    file.UID();
    file.GetFileState();
    file.NbComponents(-1);
  });
  return read;
}

inline void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// True when the read-only open succeeded and every listed component was
// read.
inline bool Run(const uint8_t* data, size_t size) {
  static TestSupport::TempFolder folder("study-file-fuzz");
  const std::string path = folder / "1.2.3.vqk";
  const size_t limit = size + 4096;
  bool whole = false;

  Write(path, data, size);
  Attempt([&] {
    VqkFF file;
    file.Open(path.c_str(), Platform::OpenMode::ReadOnly);
    std::vector<uint64_t> ids;
    file.List(ids, -1, -1);
    whole = ReadAll(file, limit) == static_cast<int>(std::min<size_t>(ids.size(), 64));
  });

  Write(path, data, size);
  Attempt([&] {
    VqkFF file;
    file.Open(path.c_str(), Platform::OpenMode::ReadWrite);
    ReadAll(file, limit);
    VqkComponentPtr added = file.CreateComponent("fuzz.added", 2, 64, true);
    {
      TransactionGuard guard(added, 0);
      static const char text[] = "written by the fuzz target";
      added->SeekAbsolute(0);
      added->Write(text, sizeof text);
      added->UsedSize(sizeof text);
      guard.Commit();
    }
    file.Grow(added, 4096);
    ReadWhole(added, limit);
    file.DeleteComponent("fuzz.added", 2);
    ReadAll(file, limit);
  });
  ::unlink(path.c_str());
  return whole;
}

}  // namespace StudyFileFuzz
