// Links basekit (and through it platform and ACE) and reaches main: what every
// program and test process of this system pays before its first line.
#include "basekit/OS/CPUInfo.h"
#include "basekit/OS/SystemInfo.h"

int main(int argc, char**) {
  // A reference that keeps the library linked; never taken.
  if (argc > 99) return SystemInfo::GetCPUInfo().getFamily() > 0 ? 1 : 0;
  return 0;
}
