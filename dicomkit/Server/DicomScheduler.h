// DICOM::DicomScheduler: the worker pool on which every association of the
// DICOM server is served (a worker task of the foundation).
//
// setNumThreads takes effect only before the first instance(). Workers get a
// stack sized for the deepest data set the toolkit layer accepts. The
// library never destroys the scheduler; at process exit it stops it (the
// running commands finish, queued ones are discarded) and joins its workers.
#pragma once

#include "basekit/Base/Tasks/ActiveObj.h"
#include "dicomkit/DicomkitExport.h"

namespace DICOM {

class DICOMKIT_EXPORT DicomScheduler : public ActiveObj {
 public:
  // The scheduler, started on first use; null when the singleton lock cannot be had.
  static DicomScheduler* instance();
  static void setNumThreads(int threads);
  // Stops the scheduler, if one was started, and joins its workers. Run at
  // exit (registered on first use, and again by the TLS layer once OpenSSL
  // has registered its own exit handler, so that the workers end before
  // OpenSSL frees its state).
  static void stopAtExit();
  ~DicomScheduler() override;

 private:
  DicomScheduler();
  static DicomScheduler* m_instance;
  static int m_numThreads;
};

}  // namespace DICOM
