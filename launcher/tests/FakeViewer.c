/* A stand-in for the viewer program: writes its arguments (one a line), its
   working folder and LD_LIBRARY_PATH into the file $VIEWSTART_TEST_RECORD,
   whole (written aside, then renamed), and ends. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* record = getenv("VIEWSTART_TEST_RECORD");
  if (!record) return 2;
  char aside[PATH_MAX];
  snprintf(aside, sizeof aside, "%s.%ld", record, (long)getpid());
  FILE* out = fopen(aside, "w");
  if (!out) return 3;
  for (int i = 0; i < argc; ++i) fprintf(out, "arg=%s\n", argv[i]);
  char folder[PATH_MAX];
  fprintf(out, "cwd=%s\n", getcwd(folder, sizeof folder) ? folder : "?");
  const char* libraries = getenv("LD_LIBRARY_PATH");
  fprintf(out, "LD_LIBRARY_PATH=%s\n", libraries ? libraries : "");
  if (fclose(out) != 0) return 4;
  return rename(aside, record) == 0 ? 0 : 5;
}
