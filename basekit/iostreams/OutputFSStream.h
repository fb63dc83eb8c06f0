// Appends bytes to a file.
#pragma once

#include <ace/OS_NS_fcntl.h>
#include <ace/SString.h>

#include "basekit/BasekitExport.h"
#include "basekit/iostreams/OutputStream.h"

class BASEKIT_EXPORT OutputFSStream : public OutputStream {
 public:
  OutputFSStream();
  ~OutputFSStream() override;
  OutputFSStream(const OutputFSStream&) = delete;
  OutputFSStream& operator=(const OutputFSStream&) = delete;

  // Opens with the caller's open flags (O_RDWR | O_CREAT ...) and positions at
  // the end, so writes append. Returns 0; throws StreamError when it fails.
  int Open(const ACE_CString& path, int flags);
  // -1 when not open, else the result of closing.
  int Close();

  // The file's current size.
  unsigned long CurPos() const override;
  void WriteBytes(const void* data, unsigned long count) override;
  // Pushes the written bytes to the disc.
  void Flush() override;
  const unsigned char* Data() const override { return nullptr; }

 private:
  ACE_HANDLE handle_;
};
