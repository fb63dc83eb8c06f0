// Our sender as a program, for timing beside storescu as whole programs:
// the same start (an empty process that loads its libraries and sets itself
// up), one association, every file sent on it, the association released.
//
//   bench_send_program CALLED_AE HOST PORT FILE...
//
// Exit 0 when every file was sent and answered with success; 1 otherwise
// (the failing files on standard error); 2 for unusable arguments.
#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstdlib>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/dicomkit.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s CALLED_AE HOST PORT FILE...\n", argv[0]);
    return 2;
  }
  ACE_LOG_MSG->priority_mask(LM_ERROR | LM_CRITICAL, ACE_Log_Msg::PROCESS);
  const char* calledAE = argv[1];
  const char* host = argv[2];
  const int port = atoi(argv[3]);
  dicomkit* kit = dicomkit::instance();
  const int application = kit ? kit->RegisterAETitle("BENCH_SCU", false) : -1;
  if (application < 0) {
    fprintf(stderr, "the DICOM library did not start\n");
    return 1;
  }
  int association = -1;
  if (DICOMSCU::OpenAssociation(application, host, port, calledAE, "defaultServiceList", association, 0, 0) != 0) {
    fprintf(stderr, "no association with %s at %s:%d\n", calledAE, host, port);
    return 1;
  }
  bool ok = true;
  for (int i = 4; i < argc; ++i) {
    unsigned status = 0xFFFF;
    if (DICOMSCU::SendPart10File(association, application, argv[i], status, nullptr) != MC_NORMAL_COMPLETION) {
      fprintf(stderr, "%s: not stored (status 0x%04x)\n", argv[i], status);
      ok = false;
    }
  }
  if (DICOMSCU::CloseAssociation(association) != 0) ok = false;
  return ok ? 0 : 1;
}
