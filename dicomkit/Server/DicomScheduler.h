// DICOM::DicomScheduler: the worker pool on which every association of the
// DICOM server is served (a worker task of the foundation).
//
// setNumThreads takes effect only before the first instance(); the library
// never destroys the scheduler.
#pragma once

#include "basekit/Base/ActiveObj.h"
#include "dicomkit/DicomkitExport.h"

namespace DICOM {

class DICOMKIT_EXPORT DicomScheduler : public ActiveObj {
 public:
  // The scheduler, started on first use; null when the singleton lock cannot be had.
  static DicomScheduler* instance();
  static void setNumThreads(int threads);
  ~DicomScheduler() override;

 private:
  DicomScheduler();
  static DicomScheduler* m_instance;
  static int m_numThreads;
};

}  // namespace DICOM
