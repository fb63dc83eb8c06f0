// Fault details for crash reports. These run inside a signal handler: no
// heap memory, no streams; files are read with open and pread only.
#include "basekit/Base/Crash/Internals/FaultDetails.h"
#include "platform/Files.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Calpeno {
namespace Internals {

namespace {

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

constexpr int kMaxFrames = 64;

uintptr_t StackPointer(const void* context) {
#if defined(__x86_64__)
  if (!context) return 0;
  return static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#else
  (void)context;
  return 0;
#endif
}

uint32_t CustomerCode(int signal, int code) {
  return 0xE0000000u | (static_cast<uint32_t>(signal & 0xFF) << 16) |
         (static_cast<uint32_t>(code) & 0xFFFFu);
}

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

struct ModuleSearch {
  uintptr_t address;
  char* name;
  size_t nameSize;
  uintptr_t bias;
  bool found;
};

void CopyName(char* out, size_t size, const char* text) {
  if (size == 0) return;
  out[0] = '\0';
  AppendBounded(out, size, text);
}

// The executable's path; "/proc/self/exe" when it cannot be told.
void ExecutablePath(char* out, size_t size) {
  if (size == 0) return;
  if (Platform::ExecutablePath(out, size) == 0) CopyName(out, size, "/proc/self/exe");
}

int FindModuleCallback(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (search->address < start || search->address - start >= header.p_memsz) continue;
    search->bias = info->dlpi_addr;
    search->found = true;
    if (info->dlpi_name && info->dlpi_name[0])
      CopyName(search->name, search->nameSize, info->dlpi_name);
    else
      ExecutablePath(search->name, search->nameSize);
    return 1;
  }
  return 0;
}

struct ModuleListing {
  char* buffer;
  size_t size;
};

int ListModuleCallback(dl_phdr_info* info, size_t, void* data) {
  auto* listing = static_cast<ModuleListing*>(data);
  char name[1024];
  if (info->dlpi_name && info->dlpi_name[0])
    CopyName(name, sizeof name, info->dlpi_name);
  else
    ExecutablePath(name, sizeof name);
  AppendLine(listing->buffer, listing->size, "  %016lX %s\n",
             static_cast<unsigned long>(info->dlpi_addr), name);
  return 0;
}

}  // namespace

void AppendBounded(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0 || !text) return;
  size_t used = strnlen(buffer, size);
  if (used >= size) {
    buffer[size - 1] = '\0';
    return;
  }
  while (*text && used + 1 < size) buffer[used++] = *text++;
  buffer[used] = '\0';
}

void AppendLine(char* buffer, size_t size, const char* format, ...) {
  char line[2048];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  AppendBounded(buffer, size, line);
}

bool IsStackOverflow(int signal, const siginfo_t* info, const void* context) {
  if (signal != SIGSEGV || !info || info->si_code <= 0) return false;
  const uintptr_t sp = StackPointer(context);
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (sp == 0 || address == 0) return false;
  if (address <= sp) return sp - address <= kStackSlackBelow;
  return address - sp <= kStackSlackAbove;
}

uint32_t ExceptionCodeFor(int signal, const siginfo_t* info, const void* context) {
  const int code = info ? info->si_code : 0;
  // Only a fault the processor or the kernel raised is one of the known
  // kinds; the same signal sent by a process is not.
  if (code <= 0) return CustomerCode(signal, code);
  switch (signal) {
    case SIGSEGV:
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
  switch (code) {
    case SI_USER: return "SI_USER";
    case SI_QUEUE: return "SI_QUEUE";
    case SI_TKILL: return "SI_TKILL";
    case SI_KERNEL: return "SI_KERNEL";
    default: break;
  }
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
  ModuleSearch search{address, name, nameSize, 0, false};
  if (nameSize > 0) name[0] = '\0';
  dl_iterate_phdr(FindModuleCallback, &search);
  bias = search.bias;
  return search.found;
}

bool FindSection(const char* path, uintptr_t linkAddress, unsigned long& index,
                 unsigned long& offset) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  ElfW(Ehdr) header;
  if (ReadAll(fd, &header, sizeof header, 0) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
      header.e_shentsize == sizeof(ElfW(Shdr))) {
    for (unsigned i = 1; i < header.e_shnum && !found; ++i) {
      ElfW(Shdr) section;
      if (!ReadAll(fd, &section, sizeof section,
                   static_cast<off_t>(header.e_shoff + uint64_t(i) * sizeof section)))
        break;
      if (!(section.sh_flags & SHF_ALLOC) || section.sh_size == 0) continue;
      if (linkAddress < section.sh_addr || linkAddress - section.sh_addr >= section.sh_size)
        continue;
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
      AppendLine(buffer, size, "  #%02d %016lX\n", i - first, static_cast<unsigned long>(address));
      continue;
    }
    AppendLine(buffer, size, "  #%02d %016lX %s+0x%lX", i - first, static_cast<unsigned long>(address),
               module, static_cast<unsigned long>(address - bias));
    Dl_info where{};
    if (dladdr(frames[i], &where) && where.dli_sname && where.dli_saddr)
      AppendLine(buffer, size, " %s+0x%lX", where.dli_sname,
                 static_cast<unsigned long>(address - reinterpret_cast<uintptr_t>(where.dli_saddr)));
    AppendBounded(buffer, size, "\n");
  }
}

void AppendModules(char* buffer, size_t size) {
  AppendLine(buffer, size, "Modules:\n");
  ModuleListing listing{buffer, size};
  dl_iterate_phdr(ListModuleCallback, &listing);
}

void PrepareBacktrace() {
  void* frames[2];
  backtrace(frames, 2);
}

}  // namespace Internals
}  // namespace Calpeno
