// A module's own folder and loading a module beside it, wherever the
// current folder is and however the module was named when it was loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/Files.h"
#include "platform/Modules.h"
#include "platform/testing/TestKit.h"

namespace {

// Only its address is used: it lies in the test program itself, so it stands for a caller from
// there.
void InThisProgram() {}

// Changes the current folder for the life of the object.
class ScopedCurrentFolder {
 public:
  // The old folder is stored before the body changes it. The current folder belongs to the whole
  // process, so nothing else may rely on it while such an object lives.
  explicit ScopedCurrentFolder(const std::string& folder) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedCurrentFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Links are resolved here, so the folders and paths compared with it must come back resolved as
// well.
const std::string kTestFolder = std::filesystem::canonical(CALPENO_TEST_BINARY_DIR).string();

TEST(ModulesTest, TheFolderOfTheProgramAndOfALibrary) {
  std::string error;
  const std::string program = Platform::ExecutablePath();
  EXPECT_EQ(Platform::ModuleFolder(reinterpret_cast<const void*>(&InThisProgram), error),
            program.substr(0, program.rfind('/')));
  // libplatform lies in its build folder, beside this program.
  EXPECT_EQ(Platform::ModuleFolder(reinterpret_cast<const void*>(&Platform::ModuleFolder), error), kTestFolder);

  // A stack address belongs to no loaded module: the answer is an empty folder with the reason in
  // `error`.
  int onTheStack = 0;
  EXPECT_EQ(Platform::ModuleFolder(&onTheStack, error), "");
  EXPECT_FALSE(error.empty());
}

TEST(ModulesTest, AModuleLoadedByARelativeNameIsPlacedAfterTheCurrentFolderChanges) {
  void* handle = nullptr;
  {
    // The object lives just for the dlopen, whose "./" name is looked up from the current folder.
    // After the block that relative name no longer leads to the module.
    ScopedCurrentFolder here(kTestFolder);
    handle = ::dlopen("./" PLATFORM_BESIDE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
  }
  const void* entry = ::dlsym(handle, "PlatformBesideModuleAnswer");
  ASSERT_NE(entry, nullptr);
  TestSupport::TempFolder elsewhere;
  {
    // An unrelated folder is current while the question is asked, so joining the relative name to
    // the current folder would give the wrong answer.
    ScopedCurrentFolder there(elsewhere.path());
    std::string error;
    EXPECT_EQ(Platform::ModuleFolder(entry, error), kTestFolder) << error;
  }
  ::dlclose(handle);
}

TEST(ModulesTest, AModuleIsLoadedOnlyFromBesideTheCaller) {
  std::string path, error;
  void* handle = Platform::LoadModuleBeside(reinterpret_cast<const void*>(&InThisProgram), PLATFORM_BESIDE_MODULE,
                                            path, error);
  ASSERT_NE(handle, nullptr) << error;
  // `path` is filled by the call with the full name it loaded, not with the bare name passed in.
  EXPECT_EQ(path, kTestFolder + "/" PLATFORM_BESIDE_MODULE);
  using Answer = int (*)();
  const auto answer = reinterpret_cast<Answer>(::dlsym(handle, "PlatformBesideModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  ::dlclose(handle);

  // A copy in the current folder under a name that is not beside the
  // program is never taken.
  TestSupport::TempFolder current;
  std::filesystem::copy_file(kTestFolder + "/" PLATFORM_BESIDE_MODULE, current / "libonlyhere.so");
  ScopedCurrentFolder here(current.path());
  error.clear();
  // The copy would load if the current folder were searched. The null result, with `path` naming
  // the place beside the program, shows that this is the one place tried.
  EXPECT_EQ(
      Platform::LoadModuleBeside(reinterpret_cast<const void*>(&InThisProgram), "libonlyhere.so", path, error),
      nullptr);
  EXPECT_EQ(path, kTestFolder + "/libonlyhere.so");
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(ModulesTest, EntriesAreHadAllOrNone) {
  const std::string module = kTestFolder + "/" PLATFORM_BESIDE_MODULE;
  // RTLD_NOLOAD loads nothing: it gives null for a module that is not loaded, and otherwise a
  // handle that counts as one more reference and has to be closed.
  auto loaded = [&] { return ::dlopen(module.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_LOCAL); };
  // Relies on the tests before this one having closed their handles; a module still held would
  // make the later check for unloading fail.
  ASSERT_EQ(loaded(), nullptr);
  std::string path, error;
  int (*answer)() = nullptr;
  int (*missing)() = nullptr;
  // The first entry exists and the second does not. The call has to leave `answer` null too, since
  // a pointer into a module that is unloaded again would dangle.
  EXPECT_FALSE(Platform::LoadModuleEntries(reinterpret_cast<const void*>(&InThisProgram), PLATFORM_BESIDE_MODULE,
                                           {{"PlatformBesideModuleAnswer", answer}, {"NoSuchEntry", missing}}, path,
                                           error));
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(path, module);
  EXPECT_NE(error.find("NoSuchEntry"), std::string::npos) << error;
  EXPECT_EQ(loaded(), nullptr);  // unloaded again

  ASSERT_TRUE(Platform::LoadModuleEntries(reinterpret_cast<const void*>(&InThisProgram), PLATFORM_BESIDE_MODULE,
                                          {{"PlatformBesideModuleAnswer", answer}}, path, error))
      << error;
  EXPECT_EQ(answer(), 42);
  void* handle = loaded();
  ASSERT_NE(handle, nullptr);
  ::dlclose(handle);  // the reference just taken; the module stays loaded for good
}

}  // namespace
