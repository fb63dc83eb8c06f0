// Fault details for crash reports. These run inside a signal handler: no
// heap memory, no locks, no streams, no stdio formatting; files are read
// with open and pread only, lines formatted by FormatBounded.
#include "basekit/Base/Crash/Internals/FaultDetails.h"
#include "platform/MappedFiles.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace Calpeno {
namespace Internals {

namespace {

// Report codes that ExceptionCodeFor gives the known kinds of fault; they are the Windows
// exception codes for the same conditions. They start with 0xC or 0x8, so they cannot meet a
// CustomerCode value, which starts with 0xE.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kDatatypeMisalignment = 0x80000002;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kFloatDivideByZero = 0xC000008E;
constexpr uint32_t kFloatInexactResult = 0xC000008F;
constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kFloatOverflow = 0xC0000091;
constexpr uint32_t kFloatUnderflow = 0xC0000093;
constexpr uint32_t kIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kIntegerOverflow = 0xC0000095;
constexpr uint32_t kStackOverflow = 0xC00000FD;

// How far from the interrupted stack pointer a SIGSEGV still counts as the
// stack running out: below it the guard area, above it the frame being set
// up when the fault came.
constexpr uintptr_t kStackSlackBelow = 64 * 1024;
constexpr uintptr_t kStackSlackAbove = 1024 * 1024;

// Bounds the frame array AppendBacktrace keeps on the stack (512 bytes with 8-byte pointers);
// frames further out than the 64th are not listed.
constexpr int kMaxFrames = 64;

// Returns 0 when the context is null or its layout is not handled here; IsStackOverflow takes 0 as
// unknown and answers false.
uintptr_t StackPointer(const void* context) {
#if defined(__x86_64__)
  if (!context) return 0;
  return static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#else
  (void)context;
  return 0;
#endif
}

// A negative si_code keeps its low 16 bits: SIGABRT (6) with SI_TKILL (-6) gives 0xE006FFFA.
uint32_t CustomerCode(int signal, int code) {
  return 0xE0000000u | (static_cast<uint32_t>(signal & 0xFF) << 16) |
         (static_cast<uint32_t>(code) & 0xFFFFu);
}

// Loops because pread may return fewer bytes than asked. An error or the end of the file before
// size bytes gives false, and the buffer may then be partly filled.
bool ReadAll(int fd, void* buffer, size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = pread(fd, out, size, offset);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// Carries AppendModules' buffer through the untyped data pointer of the module callback.
struct ModuleListing {
  char* buffer;
  size_t size;
};

void ListModule(const char* path, uintptr_t bias, void* data) {
  auto* listing = static_cast<ModuleListing*>(data);
  AppendLine(listing->buffer, listing->size, "  %016lX %s\n", static_cast<unsigned long>(bias), path);
}

// Appends the digits of value in base (10 or 16) to out, at least `width`
// of them, padded with `pad` on the left (or spaces on the right).
size_t FormatNumber(char* out, unsigned long long value, bool negative, unsigned base, bool upper, int width,
                    char pad, bool left) {
  // A 64-bit value has at most 20 decimal digits, so 24 are enough for both bases.
  char digits[24];
  int count = 0;
  const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are written back in reverse below. The test at the end of the
  // loop makes 0 print as one digit.
  do {
    digits[count++] = symbols[value % base];
    value /= base;
  } while (value != 0);
  size_t length = 0;
  const int total = count + (negative ? 1 : 0);
  // The sign goes before zeros but after spaces: -42 in width 5 gives "-0042" with pad '0' and "
  // -42" with pad ' '.
  if (negative && pad == '0') out[length++] = '-';
  if (!left)
    for (int i = total; i < width; ++i) out[length++] = pad;
  if (negative && pad != '0') out[length++] = '-';
  while (count > 0) out[length++] = digits[--count];
  if (left)
    for (int i = total; i < width; ++i) out[length++] = ' ';
  // No terminator is written; the caller must use this length.
  return length;
}

}  // namespace

void AppendBounded(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0 || !text) return;
  // The end of the text is searched anew on each append, so the buffer must hold a terminated
  // string before the first one, if only an empty one.
  size_t used = strnlen(buffer, size);
  // No terminator within size bytes: the buffer counts as full, and its last byte is given up to
  // end the string.
  if (used >= size) {
    buffer[size - 1] = '\0';
    return;
  }
  while (*text && used + 1 < size) buffer[used++] = *text++;
  buffer[used] = '\0';
}

namespace {

// The output of FormatBounded: what does not fit is dropped, one byte kept
// for the terminator.
struct BoundedOut {
  char* out;
  size_t size;
  size_t used;
  // Written as used + 1 so that one byte stays free: with size 8 it is full at 7 characters, with
  // size 1 from the start.
  bool Full() const { return used + 1 >= size; }
  void Put(const char* text, size_t length) {
    for (size_t i = 0; i < length && used + 1 < size; ++i) out[used++] = text[i];
  }
  void Fill(size_t count) {
    for (size_t i = 0; i < count; ++i) Put(" ", 1);
  }
};

// The flags, width and length of one conversion.
struct ConversionSpec {
  bool left = false;
  char pad = ' ';
  int width = 0;
  // One 'l' selects long, two or more select long long.
  int longs = 0;
  bool sized = false;
};

// Reads the flags, width and length after a '%'; leaves `format` on the
// conversion letter.
ConversionSpec ReadSpec(const char*& format) {
  ConversionSpec spec;
  for (;; ++format) {
    if (*format == '-') spec.left = true;
    else if (*format == '0') spec.pad = '0';
    else break;
  }
  // '-' wins over '0' in whichever order they came, as in printf; zeros on the right would change
  // the number shown.
  if (spec.left) spec.pad = ' ';
  // Widths past 256 are taken as 256: the number buffer below holds that.
  while (*format >= '0' && *format <= '9') {
    spec.width = spec.width * 10 + (*format++ - '0');
    // Capped after every digit, so a long run of digits cannot overflow the int: 999 becomes 256,
    // and a further 9 makes 2569, then 256 again.
    if (spec.width > 256) spec.width = 256;
  }
  while (*format == 'l') {
    ++spec.longs;
    ++format;
  }
  if (*format == 'z') {
    spec.sized = true;
    ++format;
  }
  return spec;
}

// Writes one known conversion; false for a letter this formatter does not know.
bool PutConversion(BoundedOut& out, char conversion, const ConversionSpec& spec, va_list* arguments) {
  // Holds the widest field (256) as well as an unpadded number with its sign, so FormatNumber
  // needs no bound of its own.
  char number[320];
  // Arguments are read through a pointer so that the caller's list moves on with them. The type
  // read has to match the one passed, which is why the length in spec picks the va_arg type.
  switch (conversion) {
    case 'd':
    case 'i': {
      const long long value = spec.sized ? static_cast<long long>(va_arg(*arguments, ssize_t))
                              : spec.longs >= 2 ? va_arg(*arguments, long long)
                              : spec.longs == 1 ? va_arg(*arguments, long)
                                                : va_arg(*arguments, int);
      // Negated as unsigned because -value would overflow for the smallest long long; here that
      // value yields 9223372036854775808.
      const unsigned long long magnitude =
          value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
      out.Put(number, FormatNumber(number, magnitude, value < 0, 10, false, spec.width, spec.pad, spec.left));
      return true;
    }
    case 'u':
    case 'x':
    case 'X': {
      const unsigned long long value = spec.sized ? va_arg(*arguments, size_t)
                                       : spec.longs >= 2 ? va_arg(*arguments, unsigned long long)
                                       : spec.longs == 1 ? va_arg(*arguments, unsigned long)
                                                         : va_arg(*arguments, unsigned);
      out.Put(number, FormatNumber(number, value, false, conversion == 'u' ? 10 : 16, conversion == 'X', spec.width,
                                   spec.pad, spec.left));
      return true;
    }
    case 's': {
      const char* text = va_arg(*arguments, const char*);
      // A null string prints as a word, since strlen on it would fault again inside the handler.
      if (!text) text = "(null)";
      const size_t length = strlen(text);
      // Compared before subtracting, as the unsigned difference would wrap for text longer than
      // the width. "abc" in width 5 gets 2 spaces, in width 2 none.
      const size_t fill = static_cast<size_t>(spec.width) > length ? static_cast<size_t>(spec.width) - length : 0;
      if (!spec.left) out.Fill(fill);
      out.Put(text, length);
      if (spec.left) out.Fill(fill);
      return true;
    }
    case 'c': {
      const char c = static_cast<char>(va_arg(*arguments, int));
      out.Put(&c, 1);
      return true;
    }
    case '%':
      out.Put("%", 1);
      return true;
    default:
      // No argument is consumed here, so the next known conversion reads the one meant for this
      // letter.
      return false;
  }
}

}  // namespace

void FormatBounded(char* out, size_t size, const char* format, va_list arguments) {
  if (!out || size == 0) return;
  BoundedOut bounded{out, size, 0};
  va_list rest;
  // The copy leaves the caller's list as it was. It also gives a true va_list object to point at:
  // where va_list is an array type, as on x86-64, the parameter has decayed to a pointer and its
  // address has another type.
  va_copy(rest, arguments);
  while (*format && !bounded.Full()) {
    if (*format != '%') {
      bounded.Put(format++, 1);
      continue;
    }
    const char* start = format++;
    const ConversionSpec spec = ReadSpec(format);
    if (!PutConversion(bounded, *format, spec, &rest)) {
      // Not one this formatter knows: copied as written.
      if (!*format) {
        // The format ended inside a conversion, as in "50%". The tail is copied from the '%' on,
        // and the loop must stop here because the increment below would step past the terminator.
        bounded.Put(start, strlen(start));
        break;
      }
      // Copies from the '%' through the unknown letter, flags and width included: "%5q" comes out
      // as those three characters.
      bounded.Put(start, static_cast<size_t>(format - start + 1));
    }
    ++format;
  }
  va_end(rest);
  // Put stops at size - 1, so this index lies within the buffer.
  out[bounded.used] = '\0';
}

void AppendLine(char* buffer, size_t size, const char* format, ...) {
  // Lives on the handler's stack. A line is first cut to 2,047 characters here, then again by
  // AppendBounded to the room left in the report.
  char line[2048];
  va_list arguments;
  va_start(arguments, format);
  FormatBounded(line, sizeof line, format, arguments);
  va_end(arguments);
  AppendBounded(buffer, size, line);
}

bool IsStackOverflow(int signal, const siginfo_t* info, const void* context) {
  // si_addr is a fault address only when the kernel raised the signal, which a positive si_code
  // shows.
  if (signal != SIGSEGV || !info || info->si_code <= 0) return false;
  const uintptr_t sp = StackPointer(context);
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  // Without a stack pointer there is nothing to compare with. Address 0 is a null pointer access
  // or a fault for which no address was reported.
  if (sp == 0 || address == 0) return false;
  // Ordering the two first keeps the unsigned subtraction from wrapping. A push that faults 8
  // bytes below the stack pointer counts as overflow; an address 65,537 bytes below does not.
  if (address <= sp) return sp - address <= kStackSlackBelow;
  return address - sp <= kStackSlackAbove;
}

uint32_t ExceptionCodeFor(int signal, const siginfo_t* info, const void* context) {
  // Missing info reads as code 0 and so ends in CustomerCode like a signal sent by a process.
  const int code = info ? info->si_code : 0;
  // Only a fault the processor or the kernel raised is one of the known
  // kinds; the same signal sent by a process is not.
  if (code <= 0) return CustomerCode(signal, code);
  switch (signal) {
    case SIGSEGV:
      // Tested before the si_code, because running into the guard area otherwise looks like any
      // other access violation.
      if (IsStackOverflow(signal, info, context)) return kStackOverflow;
      if (code == SEGV_BNDERR) return kArrayBoundsExceeded;
      return kAccessViolation;
    case SIGBUS:
      // A page of a mapped file that could not be read (the file shrank or
      // its device failed) is an in-page error, as elsewhere.
      return code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGILL:
      return (code == ILL_PRVOPC || code == ILL_PRVREG) ? kPrivilegedInstruction
                                                         : kIllegalInstruction;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return kIntegerDivideByZero;
        case FPE_INTOVF: return kIntegerOverflow;
        case FPE_FLTDIV: return kFloatDivideByZero;
        case FPE_FLTOVF: return kFloatOverflow;
        case FPE_FLTUND: return kFloatUnderflow;
        case FPE_FLTRES: return kFloatInexactResult;
        case FPE_FLTINV: return kFloatInvalidOperation;
        // FPE_FLTSUB means a subscript out of range, hence the array code and not a floating-point
        // one.
        case FPE_FLTSUB: return kArrayBoundsExceeded;
        default: return CustomerCode(signal, code);
      }
    default:
      return CustomerCode(signal, code);
  }
}

uintptr_t InstructionAddress(int signal, const siginfo_t* info, const void* context) {
#if defined(__x86_64__)
  (void)signal;
  (void)info;
  // The saved RIP is the instruction that faulted; for a signal sent by a process it is just where
  // the thread was interrupted.
  if (!context) return 0;
  return static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  // Without the context's layout only these faults name the instruction.
  if (info && info->si_code > 0 && (signal == SIGILL || signal == SIGFPE))
    return reinterpret_cast<uintptr_t>(info->si_addr);
  return 0;
#endif
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

const char* SignalCodeName(int signal, int code) {
  // These codes mean the same for every signal, so they are tested first, without looking at the
  // signal.
  switch (code) {
    case SI_USER: return "SI_USER";
    case SI_QUEUE: return "SI_QUEUE";
    case SI_TKILL: return "SI_TKILL";
    case SI_KERNEL: return "SI_KERNEL";
    default: break;
  }
  // The remaining codes are numbered anew for each signal: SEGV_MAPERR, BUS_ADRALN, ILL_ILLOPC and
  // FPE_INTDIV are all 1. The signal therefore has to be chosen before the code.
  switch (signal) {
    case SIGSEGV:
      switch (code) {
        case SEGV_MAPERR: return "SEGV_MAPERR";
        case SEGV_ACCERR: return "SEGV_ACCERR";
        case SEGV_BNDERR: return "SEGV_BNDERR";
        case SEGV_PKUERR: return "SEGV_PKUERR";
        default: break;
      }
      break;
    case SIGBUS:
      switch (code) {
        case BUS_ADRALN: return "BUS_ADRALN";
        case BUS_ADRERR: return "BUS_ADRERR";
        case BUS_OBJERR: return "BUS_OBJERR";
        case BUS_MCEERR_AR: return "BUS_MCEERR_AR";
        case BUS_MCEERR_AO: return "BUS_MCEERR_AO";
        default: break;
      }
      break;
    case SIGILL:
      switch (code) {
        case ILL_ILLOPC: return "ILL_ILLOPC";
        case ILL_ILLOPN: return "ILL_ILLOPN";
        case ILL_ILLADR: return "ILL_ILLADR";
        case ILL_ILLTRP: return "ILL_ILLTRP";
        case ILL_PRVOPC: return "ILL_PRVOPC";
        case ILL_PRVREG: return "ILL_PRVREG";
        case ILL_COPROC: return "ILL_COPROC";
        case ILL_BADSTK: return "ILL_BADSTK";
        default: break;
      }
      break;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return "FPE_INTDIV";
        case FPE_INTOVF: return "FPE_INTOVF";
        case FPE_FLTDIV: return "FPE_FLTDIV";
        case FPE_FLTOVF: return "FPE_FLTOVF";
        case FPE_FLTUND: return "FPE_FLTUND";
        case FPE_FLTRES: return "FPE_FLTRES";
        case FPE_FLTINV: return "FPE_FLTINV";
        case FPE_FLTSUB: return "FPE_FLTSUB";
        default: break;
      }
      break;
    default:
      break;
  }
  return "other";
}

bool FindModule(uintptr_t address, char* name, size_t nameSize, uintptr_t& bias) {
  // Gives the caller a defined value even if the lookup leaves bias alone.
  bias = 0;
  return Platform::FindMappedModule(address, name, nameSize, bias);
}

bool FindSection(const char* path, uintptr_t linkAddress, unsigned long& index,
                 unsigned long& offset) {
  // Opened and closed within this call; each later exit from the loop leads to the close below.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  ElfW(Ehdr) header;
  // The class and entry size must match this process's own ELF structures, or the section headers
  // read below would be misinterpreted. A file shorter than the header fails in ReadAll.
  if (ReadAll(fd, &header, sizeof header, 0) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
      header.e_shentsize == sizeof(ElfW(Shdr))) {
    for (unsigned i = 1; i < header.e_shnum && !found; ++i) {
      ElfW(Shdr) section;
      if (!ReadAll(fd, &section, sizeof section,
                   static_cast<off_t>(header.e_shoff + uint64_t(i) * sizeof section)))
        break;
      // Sections that are not loaded usually carry address 0 and would wrongly claim low
      // addresses.
      if (!(section.sh_flags & SHF_ALLOC) || section.sh_size == 0) continue;
      // Subtracting avoids overflow in sh_addr + sh_size. For a section at 0x1000 of size 0x200,
      // 0x11FF is inside with offset 0x1FF and 0x1200 is outside.
      if (linkAddress < section.sh_addr || linkAddress - section.sh_addr >= section.sh_size)
        continue;
      // index and offset are set only on a match; after false they still hold what the caller put
      // there.
      index = i;
      offset = static_cast<unsigned long>(linkAddress - section.sh_addr);
      found = true;
    }
  }
  close(fd);
  return found;
}

void AppendRegisters(char* buffer, size_t size, const void* context) {
#if defined(__x86_64__)
  if (!context) return;
  const greg_t* r = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
  // greg_t is signed; the cast gives the unsigned type that %llX reads.
  auto v = [r](int i) { return static_cast<unsigned long long>(r[i]); };
  AppendLine(buffer, size, "Registers:\n");
  AppendLine(buffer, size, "  RAX=%016llX RBX=%016llX RCX=%016llX RDX=%016llX\n", v(REG_RAX),
             v(REG_RBX), v(REG_RCX), v(REG_RDX));
  AppendLine(buffer, size, "  RSI=%016llX RDI=%016llX RBP=%016llX RSP=%016llX\n", v(REG_RSI),
             v(REG_RDI), v(REG_RBP), v(REG_RSP));
  AppendLine(buffer, size, "  R8 =%016llX R9 =%016llX R10=%016llX R11=%016llX\n", v(REG_R8),
             v(REG_R9), v(REG_R10), v(REG_R11));
  AppendLine(buffer, size, "  R12=%016llX R13=%016llX R14=%016llX R15=%016llX\n", v(REG_R12),
             v(REG_R13), v(REG_R14), v(REG_R15));
  AppendLine(buffer, size, "  RIP=%016llX EFL=%08llX\n", v(REG_RIP), v(REG_EFL));
#else
  (void)buffer;
  (void)size;
  (void)context;
#endif
}

void AppendBacktrace(char* buffer, size_t size, uintptr_t faultAddress) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // The walk starts in this function and the handler. Starting at the fault address hides those
  // frames; if it is not among them, all frames are listed.
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == faultAddress) {
      first = i;
      break;
    }
  }
  AppendLine(buffer, size, "Backtrace:\n");
  for (int i = first; i < count; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    char module[1024];
    uintptr_t bias = 0;
    if (!FindModule(address, module, sizeof module, bias)) {
      // Numbers count from the first frame shown, so a fault frame that was found is #00. Without
      // a module only the raw address can be given.
      AppendLine(buffer, size, "  #%02d %016lX\n", i - first, static_cast<unsigned long>(address));
      continue;
    }
    // Subtracting the bias gives an offset that does not depend on where the module was loaded:
    // 0x7F0000001234 with bias 0x7F0000000000 prints +0x1234.
    AppendLine(buffer, size, "  #%02d %016lX %s+0x%lX\n", i - first, static_cast<unsigned long>(address),
               module, static_cast<unsigned long>(address - bias));
  }
}

void AppendModules(char* buffer, size_t size) {
  AppendLine(buffer, size, "Modules:\n");
  // A local is enough as long as the callbacks run before ForEachMappedModule returns.
  ModuleListing listing{buffer, size};
  Platform::ForEachMappedModule(ListModule, &listing);
}

// The first backtrace call in glibc may load the unwinder library, which allocates memory. This
// throwaway call has to happen before a handler can run; its frames are ignored.
void PrepareBacktrace() {
  void* frames[2];
  backtrace(frames, 2);
}

}  // namespace Internals
}  // namespace Calpeno
