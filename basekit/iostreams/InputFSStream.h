// Reads a whole file through a read-only memory mapping.
//
// The file must not shrink while it is mapped: reading a page that is no
// longer backed by the file ends the process with SIGBUS.
#pragma once

#include <ace/Mem_Map.h>
#include <ace/SString.h>

#include <memory>

#include "basekit/BasekitExport.h"
#include "basekit/iostreams/InputStream.h"

class InputMemStream;

class BASEKIT_EXPORT InputFSStream : public InputStream {
 public:
  InputFSStream();
  ~InputFSStream() override;
  InputFSStream(const InputFSStream&) = delete;
  InputFSStream& operator=(const InputFSStream&) = delete;

  // Maps the file; StreamError "Map Failed!" when it cannot.
  void Open(const ACE_CString& path);

  unsigned long CurPos() const override;
  unsigned long ReadBytes(void* buffer, unsigned long count) override;
  unsigned long Size() const override;

 private:
  ACE_Mem_Map map_;
  std::unique_ptr<InputMemStream> stream_;
};
