// Change notification for the values of one registry key (not its subkeys),
// over inotify. The key need not exist yet: until it does, its nearest
// existing parent directory is watched and the watch moves down as keys
// appear. Creating, deleting or writing the key's values all count as a
// change.
//
// Descriptor() turns readable when something happened; Consume() reads the
// notifications, re-arms the watch and says whether the key's values changed.
// Not thread-safe: one thread (a reactor's) drives it.
#pragma once

#include <string>

#include "platform/Export.h"

namespace Platform {

class PLATFORM_EXPORT RegistryWatch {
 public:
  explicit RegistryWatch(const std::string& key);
  ~RegistryWatch();

  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;

  // False when no watch could be set up (errno tells why).
  bool IsValid() const { return fd_ >= 0 && watch_ >= 0; }
  int Descriptor() const { return fd_; }
  // True when the key's values changed since the last call.
  bool Consume();

 private:
  // Watches the key's directory, or its nearest existing parent.
  bool Arm();

  std::string keyDirectory_;
  std::string watched_;
  int fd_ = -1;
  int watch_ = -1;
};

}  // namespace Platform
