// What a crash report can learn about a fault on this system: the code the
// report gives the signal, the faulting instruction, the module and ELF
// section that hold an address, the registers, the backtrace and the loaded
// modules. Everything writes into caller-given buffers, bounded.
#pragma once

#include <signal.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "basekit/BasekitExport.h"

namespace Calpeno {
namespace Internals {

// printf's subset that reports use, with nothing allocated and no locale
// (safe in a signal handler): the flags '0' and '-', a width, the lengths
// l, ll and z, the conversions d, i, u, x, X, s, c and %%. Anything else is
// copied as written. The result is cut at size - 1 bytes and terminated.
BASEKIT_EXPORT void FormatBounded(char* out, size_t size, const char* format, va_list arguments);
// Appends text to the NUL-terminated contents of buffer (size bytes), cut
// at the end of the buffer.
void AppendBounded(char* buffer, size_t size, const char* text);
// Formats one line (at most 2,048 bytes) with FormatBounded and appends it.
void AppendLine(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The report's code for a signal: the code of the matching kind of fault
// for faults the processor raised, else 0xE0000000 | signal << 16 | the low
// 16 bits of si_code.
uint32_t ExceptionCodeFor(int signal, const siginfo_t* info, const void* context);
// True when a SIGSEGV lies close to the interrupted stack pointer: the stack
// ran out.
bool IsStackOverflow(int signal, const siginfo_t* info, const void* context);
// The faulting instruction's address; 0 when unknown.
uintptr_t InstructionAddress(int signal, const siginfo_t* info, const void* context);

const char* SignalName(int signal);
const char* SignalCodeName(int signal, int code);

// The module (executable or shared object) that holds address: its file
// name (the executable's real path for the main program) and the address
// its sections are relative to, from the kernel's table of mappings. False
// when no mapped file holds it.
bool FindModule(uintptr_t address, char* name, size_t nameSize, uintptr_t& bias);
// The section of the ELF file at path whose loaded range holds the
// link-time address: its header index (1-based, the null section being 0)
// and the offset in it. False when the file cannot be read or no section
// holds the address.
bool FindSection(const char* path, uintptr_t linkAddress, unsigned long& index,
                 unsigned long& offset);

void AppendRegisters(char* buffer, size_t size, const void* context);
// Frames of the calling thread, from the one at faultAddress on when it is
// among them: address, module and offset in the module (no symbol names:
// the loader's symbol lookup takes its lock). The unwinder must have been
// loaded ahead (PrepareBacktrace); it then finds frames without a lock.
void AppendBacktrace(char* buffer, size_t size, uintptr_t faultAddress);
void AppendModules(char* buffer, size_t size);

// Loads what the backtrace needs ahead of any fault.
void PrepareBacktrace();

}  // namespace Internals
}  // namespace Calpeno
