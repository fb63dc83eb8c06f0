// A program of the registry tests that loads the toolkit library itself
// (it does not link it), lets 1,000 short-lived threads take accessors, keeps
// one more thread holding an accessor while the library is unloaded, and lets
// that thread end afterwards. Its exit code says what went wrong (0: nothing);
// it prints "unloaded" when dlclose really unmapped the library. Run under the
// sanitizers, a leaked map or accessor fails it at exit.
//
//   registry_unload_probe <path of libTolvane.Qen.DevivOroradezu.Toolkit.so>
#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// ThreadPrivateAccessorFactory::GetAccessor(bool&, void*), answering the
// accessor's address.
using GetAccessorFunction = void* (*)(bool&, void*);
const char* const GetAccessorSymbol =
    "_ZN7Tolvane3Qen14DevivOroradezu7Toolkit28ThreadPrivateAccessorFactory11GetAccessorERbPv";

int first = 0;
int second = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto getAccessor = reinterpret_cast<GetAccessorFunction>(dlsym(library, GetAccessorSymbol));
  if (!getAccessor) return 4;

  bool failed = false;
  std::mutex lock;
  for (int round = 0; round < 100; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        bool created = false;
        void* a = getAccessor(created, &first);
        bool createdAgain = true;
        void* b = getAccessor(createdAgain, &first);
        bool createdOther = false;
        void* c = getAccessor(createdOther, &second);
        if (!a || a != b || !created || createdAgain || !c || c == a || !createdOther) {
          std::lock_guard<std::mutex> guard(lock);
          failed = true;
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  if (failed) return 5;

  // The unloading thread's own accessors go with the library.
  bool created = false;
  if (!getAccessor(created, &first) || !created) return 6;

  // A thread still holding an accessor when the library goes, ending after.
  std::mutex m;
  std::condition_variable changed;
  bool holding = false;
  bool unloaded = false;
  std::thread lingering([&] {
    bool mine = false;
    void* accessor = getAccessor(mine, &first);
    std::unique_lock<std::mutex> guard(m);
    holding = accessor != nullptr;
    changed.notify_all();
    changed.wait(guard, [&] { return unloaded; });
  });
  {
    std::unique_lock<std::mutex> guard(m);
    changed.wait(guard, [&] { return holding; });
  }
  if (dlclose(library) != 0) return 7;
  const bool gone = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr;
  {
    std::lock_guard<std::mutex> guard(m);
    unloaded = true;
    changed.notify_all();
  }
  lingering.join();
  if (gone) std::printf("unloaded\n");
  std::printf("done\n");
  return 0;
}
