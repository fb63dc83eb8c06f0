// Where a test build can stop a process in the middle of a durable write.
//
// Code that makes a change durable names each step once it is on disk:
//
//   CALPENO_DURABLE_POINT("Delete.entryMarked");
//
// In test builds (CALPENO_DURABILITY_SEAM defined, which the build does when
// the test suites are built) a test process can arm the seam to end itself
// with _exit(137) when a named point, or the n-th point of any name, is
// reached: a kill -9 at that instant. Nothing is flushed on the way out.
//
// The power-loss mode goes further. A write that reached the file survives a
// kill whether or not it was flushed, so a kill alone never shows a write
// that was not flushed in time. In power-loss mode the file layer maps
// writable regions privately (written back when staged or flushed) and
// records every write and length change until a flush covers it
// (the system's fsync or fdatasync of the file, as the platform library
// calls them, seen at the call itself: a flush some code only claims to have
// made covers nothing; a mapping's Sync: its range); when the seam stops
// the process, what no flush covered is lost, as a disk's cache loses it
// in a power cut. Each flush is a point of its own ("Platform::SyncFileData.
// before", power-loss mode only), where a cut catches the flush half-way:
// with a cut seed other than 0, a seeded choice of the unflushed blocks
// (4 KiB each) and of the new length survives instead of none. Set the mode
// before files are mapped.
//
// In builds without the seam the macro is empty and the functions below do
// nothing. The seam is process-wide and meant for test processes only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

namespace Platform {
namespace DurabilitySeam {

// Stops the process at the `occurrence`-th time (1 = first) the point named
// `point` is reached; point "*" matches every name.
PLATFORM_EXPORT void StopAt(const char* point, int occurrence);
// The same, but the process is stopped there (SIGSTOP, as a kill -STOP at
// that instant, or a process the system does not run for a while) rather
// than ended: it goes on from the point when it is continued (SIGCONT).
// Once: the seam is disarmed as it stops.
PLATFORM_EXPORT void PauseAt(const char* point, int occurrence);
PLATFORM_EXPORT void Disarm();
PLATFORM_EXPORT void SetPowerLossMode(bool on);
PLATFORM_EXPORT bool PowerLossMode();
// 0 (the default): a cut loses every unflushed write; otherwise the seed
// chooses which unflushed blocks, and whether the new length, survive.
PLATFORM_EXPORT void SetPowerCutSeed(unsigned seed);
// Power-loss mode: the whole cut blocks (4 KiB) of [offset, offset +
// length) of the file at `path` were written by another process and no
// flush has covered them yet; `durable` is what the disk holds there. A cut
// puts it back unless a flush of this process covers them first (a flush
// makes every write to the file durable, whoever made it).
PLATFORM_EXPORT void NoteWrittenElsewhere(const char* path, uint64_t offset, const void* durable, size_t length);
// Power-loss mode: the unit a cut keeps or loses, 4096 (a page) unless set
// (512: the sectors of a disk, which may tear a page between them). Set it
// before anything is written.
PLATFORM_EXPORT void SetPowerCutBlockSize(uint64_t size);
// A slow disc (a card, a network share): a writable mapping made after this
// hands each range it flushes or stages to the file at `bytesPerSecond`, 64
// KiB at a time with pauses between, before it flushes as usual. The file
// moves while such a flush lasts, as it does while a real slow disc takes a
// writer's pages. 0 (the default): at once. Not in power-loss mode.
PLATFORM_EXPORT void SetWriteRate(uint64_t bytesPerSecond);
PLATFORM_EXPORT uint64_t WriteRate();
// Points reached since the last StopAt or Disarm.
PLATFORM_EXPORT int PointsReached();
// Whether this build carries the seam.
PLATFORM_EXPORT bool Available();

PLATFORM_EXPORT void Reached(const char* point);

}  // namespace DurabilitySeam
}  // namespace Platform

#ifdef CALPENO_DURABILITY_SEAM
#define CALPENO_DURABLE_POINT(name) ::Platform::DurabilitySeam::Reached(name)
#else
#define CALPENO_DURABLE_POINT(name) ((void)0)
#endif
