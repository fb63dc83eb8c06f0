// SCUStreamEditor: the hook through which the library's send and file-write
// operations let a caller change a toolkit message before it leaves.
#pragma once

#include "dicomkit/DicomkitExport.h"

class DICOMKIT_EXPORT SCUStreamEditor {
 public:
  virtual ~SCUStreamEditor();
  // Changes the message in place; failures are the editor's to keep.
  virtual void Edit(int messageId) = 0;

 protected:
  SCUStreamEditor() = default;
  SCUStreamEditor(const SCUStreamEditor&) = default;
  SCUStreamEditor& operator=(const SCUStreamEditor&) = default;
};
