/*
 * Lets a test end or stop the process at a named point in the durable-write code. StopAt or
 * PauseAt arms one point, and Reached, called at each point passed, counts matches until the
 * chosen occurrence comes. Without CALPENO_DURABILITY_SEAM the functions do nothing and report
 * false or zero.
 */
#include "platform/DurabilitySeam.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace Platform {
namespace DurabilitySeam {

#ifdef CALPENO_DURABILITY_SEAM

// The power-loss model's cut (FileAccess.cpp).
void CutPower();

namespace {

struct Seam {
  std::mutex mutex;
  bool armed = false;
  bool pause = false;  // PauseAt: stop rather than end
  std::string point;
  int occurrence = 0;
  int seen = 0;   // matches of the armed point
  int total = 0;  // every point since arming
  std::atomic<bool> powerLoss{false};
  std::atomic<uint64_t> writeRate{0};
};

Seam& TheSeam() {
  static Seam* seam = new Seam;  // never destroyed: points may be reached at exit
  return *seam;
}

}  // namespace

// A null point or an occurrence below 1 disarms. Both counters start again either way, so Disarm
// also resets PointsReached.
void StopAt(const char* point, int occurrence) {
  Seam& s = TheSeam();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.armed = point != nullptr && occurrence > 0;
  s.point = point ? point : "";
  s.occurrence = occurrence;
  s.pause = false;
  s.seen = 0;
  s.total = 0;
}

void PauseAt(const char* point, int occurrence) {
  StopAt(point, occurrence);
  Seam& s = TheSeam();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.pause = s.armed;
}

void Disarm() { StopAt(nullptr, 0); }

void SetPowerLossMode(bool on) { TheSeam().powerLoss = on; }
bool PowerLossMode() { return TheSeam().powerLoss; }
void SetWriteRate(uint64_t bytesPerSecond) { TheSeam().writeRate = bytesPerSecond; }
uint64_t WriteRate() { return TheSeam().writeRate; }

int PointsReached() {
  Seam& s = TheSeam();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.total;
}

bool Available() { return true; }

void Reached(const char* point) {
  Seam& s = TheSeam();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.total;
  if (!s.armed) return;
  if (s.point != "*" && s.point != point) return;
  // With occurrence 2 the first match makes `seen` 1 and returns; the second one acts. The point
  // "*" matches any name.
  if (++s.seen != s.occurrence) return;
  if (s.pause) {
    // Disarmed before the stop, so the process runs on normally once it is continued.
    s.armed = false;
    raise(SIGSTOP);
    return;
  }
  // The cut must come before _exit, which runs no exit handlers and flushes no stdio buffers.
  if (s.powerLoss) CutPower();
  _exit(137);
}

#else

void StopAt(const char*, int) {}
void PauseAt(const char*, int) {}
void Disarm() {}
void SetPowerLossMode(bool) {}
void SetPowerCutSeed(unsigned) {}
void NoteWrittenElsewhere(const char*, uint64_t, const void*, size_t) {}
void SetPowerCutBlockSize(uint64_t) {}
bool PowerLossMode() { return false; }
void SetWriteRate(uint64_t) {}
uint64_t WriteRate() { return 0; }
int PointsReached() { return 0; }
bool Available() { return false; }
void Reached(const char*) {}

#endif

}  // namespace DurabilitySeam
}  // namespace Platform
