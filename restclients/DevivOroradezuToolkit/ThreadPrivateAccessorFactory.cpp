#include "restclients/DevivOroradezuToolkit/ThreadPrivateAccessorFactory.h"

#include <pthread.h>

#include <stdexcept>

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

uint32_t ThreadPrivateAccessorFactory::g_tlsIndex = 0;

namespace {

pthread_key_t SlotKey(uint32_t index) { return static_cast<pthread_key_t>(index - 1); }

}  // namespace

// The library's load and unload. A key destructor does not run for the
// thread that calls exit, nor for a thread still running when the library
// is unloaded; the unload cleans the thread that runs it and deletes the key,
// so no destructor is called into unmapped code afterwards.
struct ThreadPrivateAccessorLifetime {
  static void Load() { ThreadPrivateAccessorFactory::Init(); }
  static void Unload() { ThreadPrivateAccessorFactory::Shutdown(); }
};

namespace {

__attribute__((constructor)) void LoadAccessorRegistry() { ThreadPrivateAccessorLifetime::Load(); }
__attribute__((destructor)) void UnloadAccessorRegistry() { ThreadPrivateAccessorLifetime::Unload(); }

}  // namespace

bool ThreadPrivateAccessorFactory::Init() {
  if (g_tlsIndex != 0) return true;
  pthread_key_t key;
  if (pthread_key_create(&key, &ThreadEnded) != 0) return false;
  g_tlsIndex = static_cast<uint32_t>(key) + 1;
  return true;
}

void ThreadPrivateAccessorFactory::Shutdown() {
  if (g_tlsIndex == 0) return;
  try {
    UnregisterThread();
  } catch (...) {
    // Nothing can be reported while the library goes; the slot goes anyway.
  }
  pthread_key_delete(SlotKey(g_tlsIndex));
  g_tlsIndex = 0;
}

void ThreadPrivateAccessorFactory::RegisterThread() {
  if (g_tlsIndex == 0 || pthread_getspecific(SlotKey(g_tlsIndex)) != nullptr) return;
  AccessorMap* map = new AccessorMap();
  if (pthread_setspecific(SlotKey(g_tlsIndex), map) != 0) {
    delete map;
    throw std::runtime_error(
        "ThreadPrivateAccessorFactory::RegisterThread(): Failed to initialize the thread slot using TlsSetValue");
  }
}

DevivOroradezuRestAccessor* ThreadPrivateAccessorFactory::GetAccessor(bool& created, void* key) {
  if (g_tlsIndex == 0) return nullptr;
  auto* map = static_cast<AccessorMap*>(pthread_getspecific(SlotKey(g_tlsIndex)));
  if (!map) {
    map = new AccessorMap();
    if (pthread_setspecific(SlotKey(g_tlsIndex), map) != 0) {
      delete map;
      throw std::runtime_error(
          "ThreadPrivateAccessorFactory::GetAccessor(): Failed to set accessor map using TlsSetValue");
    }
  }
  const auto found = map->find(key);
  if (found != map->end()) {
    created = false;
    return found->second;
  }
  auto* accessor = new DevivOroradezuRestAccessor(std::string(), std::string(), nullptr);
  try {
    map->emplace(key, accessor);
  } catch (...) {
    delete accessor;
    throw;
  }
  created = true;
  return accessor;
}

void ThreadPrivateAccessorFactory::DestroyMap(AccessorMap* map) {
  for (auto& entry : *map) {
    delete entry.second;
    entry.second = nullptr;
  }
  map->clear();
  delete map;
}

void ThreadPrivateAccessorFactory::UnregisterThread() {
  if (g_tlsIndex == 0) return;
  auto* map = static_cast<AccessorMap*>(pthread_getspecific(SlotKey(g_tlsIndex)));
  if (!map) return;
  DestroyMap(map);
  if (pthread_setspecific(SlotKey(g_tlsIndex), nullptr) != 0)
    throw std::runtime_error(
        "ThreadPrivateAccessorFactory::UnregisterThread(): Failed to reset the thread slot using TlsSetValue");
}

void ThreadPrivateAccessorFactory::ThreadEnded(void* map) {
  if (map) DestroyMap(static_cast<AccessorMap*>(map));
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
