// A shared mapping whose file another process cuts short: kept, the touch
// past the cut goes on and the file is its length again; not kept, the
// process ends with SIGBUS as before (the handler hands on what is not its).
#include "platform/KeptLength.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// In a forked child: maps a 3-page file, keeps its length or not, cuts the
// file to one page (as another process would) and touches the last page.
// The child's end: its exit code, or 128 + the signal that ended it.
int CutAndTouch(bool keep, off_t& sizeAfter) {
  char path[] = "/tmp/kept-length-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  unlink(path);
  const size_t size = 3 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    auto* bytes = static_cast<volatile char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (bytes == MAP_FAILED) _exit(2);
    bytes[size - 1] = 7;
    // Not kept: another mapping is, so the handler is there and hands on,
    // here to the default action (a sanitizer's own handler, which would be
    // there before, is put aside for this).
    signal(SIGBUS, SIG_DFL);
    void* other = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const int id = keep ? Platform::KeepMappedLength(const_cast<char*>(bytes), size, fd)
                        : Platform::KeepMappedLength(other, 4096, -1);
    if (id < 0) _exit(3);
    if (ftruncate(fd, static_cast<off_t>(size / 3)) != 0) _exit(4);
    bytes[size - 1] = 9;  // past the cut
    if (bytes[size - 1] != 9) _exit(5);
    _exit(keep && Platform::LengthWasCut(id) && !Platform::LengthWasCut(id) ? 0 : 6);
  }
  int status = 0;
  waitpid(child, &status, 0);
  struct stat st {};
  fstat(fd, &st);
  sizeAfter = st.st_size;
  close(fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(KeptLengthTest, AFileCutUnderAKeptMappingGetsItsLengthBackAndTheProcessGoesOn) {
  off_t size = 0;
  EXPECT_EQ(CutAndTouch(true, size), 0);
  EXPECT_EQ(size, 3 * sysconf(_SC_PAGESIZE));
}

TEST(KeptLengthTest, AFaultOutsideAKeptMappingEndsTheProcessAsBefore) {
  off_t size = 0;
  EXPECT_EQ(CutAndTouch(false, size), 128 + SIGBUS);
}

}  // namespace
