#!/usr/bin/env python3
"""Linux facts are read in platform/ only.

A library source outside platform/ fails the check when it reads a /proc/ or
/sys/ file, calls dladdr, takes an F_OFD_* lock, or calls getifaddrs,
getaddrinfo or select(): each of these has a platform function (module
folder, memory figures, network adapters and host address, file locks,
poll with steady-clock deadlines). Tests, test kits, benchmarks and fuzz
targets may look at the system directly.

Usage:  check_linux_facts.py <source root>
        check_linux_facts.py --self-test

Each exception stands in ALLOWED with its reason. An entry that no longer
matches anything is reported, so the list shrinks as sources move over.
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = ('.c', '.cc', '.cpp', '.cxx', '.h', '.hh', '.hpp', '.inl')
SKIPPED_FOLDERS = {'tests', 'testing', 'bench', 'fuzz', '.git', '.ci'}

RULES = [
    ('proc-sys', re.compile(r'^/(proc|sys)(/|$)'),
     'reads /proc or /sys (platform/: Files.h, MemoryFigures.h, MountTable.h)'),
    ('dladdr', re.compile(r'\bdladdr1?\s*\('), 'calls dladdr (platform/Modules.h)'),
    ('ofd-lock', re.compile(r'\bF_OFD_\w+'), 'takes an F_OFD_* lock (platform/FileAccess.h)'),
    ('getifaddrs', re.compile(r'\bgetifaddrs\s*\('), 'calls getifaddrs (platform/NetworkAdapters.h)'),
    ('getaddrinfo', re.compile(r'\bgetaddrinfo\s*\('), 'calls getaddrinfo (platform/NetworkAdapters.h)'),
    # select( but not a member function called select (x.select(, p->select().
    ('select', re.compile(r'(?<![\w.>])(?:::\s*)?select\s*\('),
     'waits with select(), which breaks past descriptor 1024 (use poll)'),
]

TO_BE_REPLACED = 'to be replaced'
ALLOWED = {
    # The crash handler runs in a signal handler: it names the running image
    # by the kernel's own link when it cannot tell its path.
    ('basekit/Base/Crash/CUnhandleExceptionFilter.cpp', 'proc-sys'):
        'signal-safe crash handler: reads its own image through /proc/self/exe',
    # Facts of one reader each, not yet platform functions.
    ('basekit/OS/CPUInfo.cpp', 'proc-sys'): 'processor description: /proc/cpuinfo, one reader in basekit',
    ('basekit/OS/SystemInfoQueries.cpp', 'proc-sys'):
        'processor description (/proc/cpuinfo) and the lowest mappable address, read nowhere else',
    ('basekit/OS/DirectoryTree.cpp', 'proc-sys'): 'whether a block device is removable media, read nowhere else',
    ('basekit/OS/VolumeUtils.cpp', 'proc-sys'): 'the file system types and block devices of the volumes',
    ('basekit/OS/ShareMount.cpp', 'getaddrinfo'):
        'the share probe connects to every address of a server, host and port together',
}


def in_number(text, i):
    """Whether the quote at i follows the digits of a number (a separator)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "'_."):
        j -= 1
    return j < i and text[j].isdigit()


def code_tokens(text):
    """The text without comments, and its string literals: (code, strings).
    Character literals are kept out of both."""
    code, strings = [], []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            end = text.find('\n', i)
            i = n if end < 0 else end
        elif text.startswith('/*', i):
            end = text.find('*/', i + 2)
            i = n if end < 0 else end + 2
            code.append(' ')
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            open_paren = text.find('(', i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(')' + delimiter + '"', open_paren)
            end = n if end < 0 else end
            strings.append(text[open_paren + 1:end])
            code.append('""')
            i = end + len(delimiter) + 2
        elif c == "'" and in_number(text, i):
            code.append(c)  # a digit separator: 1'000'000
            i += 1
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            if c == '"':
                strings.append(text[i + 1:j])
                code.append('""')
            i = j + 1
        else:
            code.append(c)
            i += 1
    return ''.join(code), strings


def findings(text):
    """The rules a source breaks: {rule: description}."""
    code, strings = code_tokens(text)
    found = {}
    for rule, pattern, description in RULES:
        if rule == 'proc-sys':
            if any(pattern.search(s) for s in strings):
                found[rule] = description
        elif pattern.search(code):
            found[rule] = description
    return found


def sources(root):
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        parts = [] if relative == '.' else relative.split(os.sep)
        if parts and parts[0] == 'platform':
            subfolders[:] = []
            continue
        # Build trees hold a CMakeCache.txt; they are never scanned.
        subfolders[:] = [s for s in subfolders if s not in SKIPPED_FOLDERS and
                         not os.path.exists(os.path.join(folder, s, 'CMakeCache.txt'))]
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield '/'.join(parts + [name])


def check(root, allowed=ALLOWED, out=sys.stdout):
    """0 when every finding is allowed, else 1 (each printed)."""
    failures = 0
    used = set()
    for path in sources(root):
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            text = f.read()
        for rule, description in sorted(findings(text).items()):
            if (path, rule) in allowed:
                used.add((path, rule))
                continue
            print(f'{path}: {description}, outside platform/', file=out)
            failures += 1
    for key in sorted(set(allowed) - used):
        print(f'note: allowed {key[0]} ({key[1]}) no longer matches; drop it from the list', file=out)
    return 1 if failures else 0


def self_test():
    planted = {
        'proc-sys': 'std::ifstream in("/proc/self/status");\n',
        'dladdr': 'Dl_info i; dladdr(&f, &i);\n',
        'ofd-lock': 'fcntl(fd, F_OFD_SETLK, &l);\n',
        'getifaddrs': 'ifaddrs* l; ::getifaddrs(&l);\n',
        'getaddrinfo': 'getaddrinfo(h, 0, &hints, &r);\n',
        'select': 'const int n = ::select(fd + 1, &set, 0, 0, &t);\n',
    }
    clean = [
        '// select() and /proc/ in a comment\nint a;\n',
        '/* dladdr(x) F_OFD_SETLK */ int b;\n',
        'query.select(1); list->select (2); Select(3); pselect2(4);\n',
        '#include <sys/stat.h>\nconst char* k = "proc/x";\nconst char* s = "see /proc/x";\n',
        'const char* lit = "getaddrinfo(";\n',
        "const long n = 1'000'000; const char q = '\"'; const char* s = \"ok\";\n",
        "const char* w = u8\"x\"; char c = u8'\"'; int k = 0x1'F;\n",
    ]
    problems = []

    def run(files, allowed):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), 'w') as f:
                    f.write(text)

            class Sink:
                lines = []

                def write(self, s):
                    self.lines.append(s)
            sink = Sink()
            sink.lines = []
            return check(root, allowed, sink), ''.join(sink.lines)

    for rule, text in planted.items():
        for suffix in ('.cpp', '.h', '.inl'):
            rc, output = run({'lib/Area/Planted' + suffix: text}, {})
            if rc != 1:
                problems.append(f'a planted {rule} in a {suffix} file passed')
        rc, _ = run({'lib/Area/Planted.cpp': text}, {('lib/Area/Planted.cpp', rule): 'reason'})
        if rc != 0:
            problems.append(f'an allowed {rule} failed')
        for place in ('platform/src/X.cpp', 'lib/tests/XTest.cpp', 'lib/testing/Kit.h', 'lib/bench/B.cpp'):
            rc, _ = run({place: text}, {})
            if rc != 0:
                problems.append(f'{rule} in {place} failed')
    for text in clean:
        rc, output = run({'lib/Clean.cpp': text}, {})
        if rc != 0:
            problems.append(f'a clean source failed: {text!r}: {output}')
    # One rule allowed does not allow another in the same file.
    rc, _ = run({'lib/Two.cpp': planted['select'] + planted['proc-sys']}, {('lib/Two.cpp', 'select'): 'r'})
    if rc != 1:
        problems.append('an allowed select let a /proc read through')
    rc, output = run({'lib/Clean.cpp': 'int x;\n'}, {('lib/Gone.cpp', 'select'): 'r'})
    if rc != 0 or 'no longer matches' not in output:
        problems.append('a stale allowance was not reported')
    # Every allowance says why.
    for key, reason in ALLOWED.items():
        if not reason.strip():
            problems.append(f'{key} has no reason')
    for p in problems:
        print('self-test:', p)
    return 1 if problems else 0


if __name__ == '__main__':
    if sys.argv[1:] == ['--self-test']:
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(check(sys.argv[1]))
