// Sections a process keeps after their last holder here let them go, for
// the next holder of the same name and size in this process: a viewer that
// opens an image again gets its view's memory without the system making and
// freeing it once more (for a level 0 of 8 MiB, some 5 ms of processor time
// to reserve it and 2 ms to free it).
//
// A kept section is out of everybody's sight (SectionFile::SetAside): no
// other process can open it, and an opener of its name makes a new section.
// It stays counted against the budget as a private allocation of this
// process, unlocked: the budget takes it back under pressure like any
// other, and Fini ends every kept one before the manager stops. At most
// kMaxKept are kept, the oldest going first. Only sections whose holder
// asked for it are kept (SharedMemoryAllocation::Keeping), and a kept one
// is handed back only under its own name, never to another: its bytes are
// what its last holder left there, not zeros.
//
// Thread safety: any thread. The budget may end a kept section on a thread
// of its own at any time; Take then finds nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace MemoryBudget {
namespace Internals {

class KeptSection;

class KeptSections {
 public:
  static constexpr size_t kMaxKept = 8;

  // A holder's descriptor of a section it alone held, under its lock, with
  // its file already set aside as `keptFile`: kept and counted, or ended
  // when the budget cannot count it.
  static void Keep(const std::string& name, uint64_t bytes, int fd, const std::string& keptFile);

  // What a new holder of `name` takes: the kept section of that name and
  // exactly `bytes`, or null. It stays counted while the taker books it
  // anew; the Taken's end uncounts it (and ends what is left of it).
  class Taken {
   public:
    explicit Taken(std::shared_ptr<KeptSection> kept) : kept_(std::move(kept)) {}
    ~Taken();
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    // The descriptor under `name` again, with the holder's shared lock; -1
    // when there is none (ended meanwhile, or the name was made anew by
    // somebody else, which the kept file then gives way to).
    int Reinstate();

   private:
    std::shared_ptr<KeptSection> kept_;
  };
  static std::unique_ptr<Taken> Take(const std::string& name, uint64_t bytes);

  // Ends every kept section (before the budget's manager stops).
  static void EndAll();
};

}  // namespace Internals
}  // namespace MemoryBudget
