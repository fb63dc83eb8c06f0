// The modules read from the kernel's table of mappings agree with what the
// dynamic linker says of the same addresses.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/MappedFiles.h"
#include "platform/testing/TestKit.h"

namespace {

int LocalFunction(int x) { return x * 3; }

// The linker may name a module through a symbolic link while the kernel's table holds the resolved
// path, so linker names are resolved before comparing. A path that cannot be resolved is returned
// unchanged.
std::string RealPath(const char* path) {
  char real[PATH_MAX];
  return realpath(path, real) ? real : path;
}

// Each address is looked up twice, through dladdr1 and through the table of mappings, and both
// must give the same file and load bias. The cases cover the program and shared libraries; the
// cast on std::cos picks one of its overloads.
TEST(MappedFiles, TheModuleOfAnAddressIsTheOneTheLinkerNames) {
  struct Case {
    const char* what;
    const void* address;
  } cases[] = {
      {"the program", reinterpret_cast<const void*>(&LocalFunction)},
      {"the C library", reinterpret_cast<const void*>(&snprintf)},
      {"this library", reinterpret_cast<const void*>(&Platform::FindMappedModule)},
      {"the maths library", reinterpret_cast<const void*>(static_cast<double (*)(double)>(&std::cos))},
  };
  for (const Case& c : cases) {
    Dl_info info{};
    link_map* map = nullptr;
    ASSERT_NE(dladdr1(c.address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP), 0) << c.what;
    char path[PATH_MAX];
    // No module is loaded at a bias of 1, so a call that succeeds without setting the bias fails
    // the comparison below.
    uintptr_t bias = 1;
    ASSERT_TRUE(Platform::FindMappedModule(reinterpret_cast<uintptr_t>(c.address), path, sizeof path, bias))
        << c.what;
    EXPECT_EQ(bias, map->l_addr) << c.what;
    EXPECT_EQ(std::string(path), RealPath(info.dli_fname)) << c.what;
  }
  // Too small on purpose. Address 0 belongs to no module and must leave an empty string, while the
  // C library's longer path is cut to 15 characters plus the terminator and still counts as found.
  char path[16];
  uintptr_t bias = 0;
  EXPECT_FALSE(Platform::FindMappedModule(0, path, sizeof path, bias));
  EXPECT_STREQ(path, "");
  ASSERT_TRUE(Platform::FindMappedModule(reinterpret_cast<uintptr_t>(&snprintf), path, sizeof path, bias));
  EXPECT_EQ(strlen(path), sizeof path - 1) << "cut to the buffer";
}

TEST(MappedFiles, EveryLoadedModuleIsListedOnceWithItsBias) {
  std::map<std::string, uintptr_t> linker;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* modules = static_cast<std::map<std::string, uintptr_t>*>(data);
        // The linker reports the main program with an empty name and the vdso without a slash, so
        // only modules with an absolute path are collected; the program is looked up separately at
        // the end.
        if (info->dlpi_name && info->dlpi_name[0] == '/') (*modules)[RealPath(info->dlpi_name)] = info->dlpi_addr;
        return 0;
      },
      &linker);
  std::map<std::string, uintptr_t> listed;
  int entries = 0;
  struct Seen {
    std::map<std::string, uintptr_t>* listed;
    int* entries;
  } seen{&listed, &entries};
  ASSERT_TRUE(Platform::ForEachMappedModule(
      [](const char* path, uintptr_t bias, void* data) {
        auto* s = static_cast<Seen*>(data);
        (*s->listed)[path] = bias;
        // Counts calls, not paths: a module reported twice would overwrite its own map entry,
        // leaving entries larger than listed.size().
        ++*s->entries;
      },
      &seen));
  EXPECT_EQ(entries, static_cast<int>(listed.size())) << "a module listed twice";
  // With nothing collected the loop below would pass without checking anything.
  ASSERT_FALSE(linker.empty());
  // Goes one way only: what the linker names must be listed, but the table may list further mapped
  // files.
  for (const auto& [path, bias] : linker) {
    auto found = listed.find(path);
    ASSERT_NE(found, listed.end()) << path;
    EXPECT_EQ(found->second, bias) << path;
  }
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  ASSERT_GT(length, 0);
  // readlink does not terminate what it writes, which is why one byte of the buffer was held back.
  program[length] = '\0';
  EXPECT_EQ(listed.count(program), 1u);
}

TEST(MappedFiles, TableLinesAreReadAsTheKernelWritesThem) {
  TestSupport::TempFolder folder;
  // Seven lines of which four must come through. The anonymous mapping, [vdso] and the malformed
  // line are skipped without ending the read, a space inside a path and the deleted mark are kept,
  // and the last line counts although no newline follows it.
  const std::string table = folder.Write(
      "maps",
      "55d4c8a00000-55d4c8a02000 r--p 00000000 fd:01 1234                       /opt/a b/prog\n"
      "55d4c8a02000-55d4c8a05000 r-xp 00002000 fd:01 1234                       /opt/a b/prog\n"
      "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n"
      "7f0000001000-7f0000002000 r-xp 00000000 fd:01 99                         /gone.so (deleted)\n"
      "7ffd1000-7ffd2000 r-xp 00000000 00:00 0                                  [vdso]\n"
      "garbage line\n"
      "7f0000003000-7f0000004000 r--p 00001000 fd:01 7                          /last");
  std::string seen;
  ASSERT_TRUE(Platform::ForEachMappedFile(
      [](const Platform::MappedFile& file, void* data) {
        char line[256];
        // Offsets are printed in hexadecimal without leading zeros, so 00002000 in the table must
        // come back as 2000.
        snprintf(line, sizeof line, "%lx-%lx %llx %c %s\n", static_cast<unsigned long>(file.start),
                 static_cast<unsigned long>(file.end), static_cast<unsigned long long>(file.offset),
                 file.executable ? 'x' : '-', file.path);
        *static_cast<std::string*>(data) += line;
        return true;
      },
      &seen, table.c_str()));
  EXPECT_EQ(seen,
            "55d4c8a00000-55d4c8a02000 0 - /opt/a b/prog\n"
            "55d4c8a02000-55d4c8a05000 2000 x /opt/a b/prog\n"
            "7f0000001000-7f0000002000 0 x /gone.so (deleted)\n"
            "7f0000003000-7f0000004000 1000 - /last\n");
  // A table that cannot be opened is reported as a failure, not as an empty list.
  EXPECT_FALSE(Platform::ForEachMappedFile([](const Platform::MappedFile&, void*) { return true; }, nullptr,
                                           (folder.path() + "/missing").c_str()));
}

}  // namespace
