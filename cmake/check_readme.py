#!/usr/bin/env python3
"""Holds the README to the tree: every build.sh mode, file, folder, variable and
name it shows in backticks must exist.

    check_readme.py <source root>     check README.md; one line per miss, exit 1
    check_readme.py --self-test       plant each kind of miss and expect it found

What is checked, by the shape of the backticked text:
- "./build.sh MODE": MODE is a branch of build.sh's mode switch;
- '#include "x/y.h"': the header exists;
- a relative path (has a "/"): it exists in the tree, a generic folder name
  ("tests/", "Internals/") at least once anywhere, a build folder ("build/")
  in build.sh; a path of the installed
  layout ("lib/...", "include/...") is named by the install rules in cmake/;
- an absolute path or "$VAR/..." path: the code uses it (the text appears in a
  source, script or CMake file);
- a variable (CAPITALS_WITH_UNDERSCORES, optionally "=value"): the code reads it;
- any other single word (a class, function, library, test name): it appears in
  the tree's sources; "A::B" and "A.B" are checked by their last part.
Texts with spaces that are none of the above (commands of other tools, flags)
and file-name patterns are left alone.
"""
import os
import re
import sys
import tempfile

SOURCE_EXT = ('.cpp', '.h', '.hpp', '.inl', '.c', '.cmake', '.txt', '.sh', '.py', '.in', '.idl')
SKIP_DIRS = {'.git', 'build'}


def tree_files(root):
    for d, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if x not in SKIP_DIRS and not x.startswith('build-')]
        for f in files:
            yield os.path.join(d, f)


class Tree:
    def __init__(self, root):
        self.root = root
        self.text = []
        self.dirnames = set()
        for d, dirs, files in os.walk(root):
            dirs[:] = [x for x in dirs if x not in SKIP_DIRS and not x.startswith('build-')]
            self.dirnames.update(dirs)
        for path in tree_files(root):
            name = os.path.basename(path)
            if name.endswith(SOURCE_EXT) or name in ('build.sh', 'run'):
                try:
                    with open(path, encoding='utf-8', errors='replace') as f:
                        self.text.append(f.read())
                except OSError:
                    pass
        self.blob = '\n'.join(self.text)
        # Every word of the tree once: a name is looked up here, not searched
        # for through the whole tree each time.
        self.words = set(re.findall(r'[A-Za-z0-9_]+', self.blob))
        with open(os.path.join(root, 'build.sh'), encoding='utf-8') as f:
            script = f.read()
        self.script = script
        self.modes = set(re.findall(r'^\s*([a-z]+)\)\s*$', script, re.M))
        self.modes.add('build')
        cmake_dir = os.path.join(root, 'cmake')
        self.cmake_text = ''
        for path in tree_files(cmake_dir):
            if path.endswith(('.cmake', '.in', '.txt')):
                with open(path, encoding='utf-8') as f:
                    self.cmake_text += f.read()

    def mentions(self, word):
        if re.fullmatch(r'[A-Za-z0-9_]+', word):
            return word in self.words
        return re.search(r'(?<![A-Za-z0-9_])' + re.escape(word) + r'(?![A-Za-z0-9_])', self.blob) is not None


def check(readme_text, tree):
    misses = []
    for token in sorted(set(re.findall(r'`([^`\n]+)`', readme_text))):
        t = token.strip()
        m = re.fullmatch(r'\./build\.sh(?:\s+(\S+))?(?:\s+.*)?', t)
        if m:
            if m.group(1) and m.group(1) not in tree.modes:
                misses.append(f'build.sh has no mode "{m.group(1)}" ({t})')
            continue
        m = re.fullmatch(r'#include "([^"]+)"', t)
        if m:
            if not os.path.exists(os.path.join(tree.root, m.group(1))):
                misses.append(f'no header {m.group(1)}')
            continue
        if ' ' in t or '*' in t or t.startswith(('-', '.')):
            continue
        m = re.fullmatch(r'([A-Z][A-Z0-9]*_[A-Z0-9_]+)(=\S*)?', t)
        if m:
            if not tree.mentions(m.group(1)):
                misses.append(f'no code reads the variable {m.group(1)}')
            continue
        if t.startswith(('/', '$')):
            if t.rstrip('/') not in tree.blob:
                misses.append(f'no code uses the path {t}')
            continue
        if '/' in t:
            if t.startswith(('lib/', 'include/')):
                if os.path.basename(t.rstrip('/')) not in tree.cmake_text:
                    misses.append(f'no install rule makes {t}')
                continue
            path = os.path.join(tree.root, t)
            if os.path.exists(path):
                continue
            parts = [p for p in t.split('/') if p]
            if len(parts) == 1 and (parts[0] in tree.dirnames or
                                    re.search(r'(?<![\w-])' + re.escape(parts[0]) + r'(?![\w-])', tree.script)):
                continue
            misses.append(f'no file or folder {t}')
            continue
        word = re.sub(r'\(\)$', '', t)
        word = re.split(r'::|\.', word)[-1] if re.fullmatch(r'[A-Za-z_][\w:.]*', word) else word
        if re.fullmatch(r'[A-Za-z_]\w*', word) and not tree.mentions(word):
            misses.append(f'the tree never names {t}')
    return misses


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, 'lib1', 'tests'))
        os.makedirs(os.path.join(root, 'cmake'))
        with open(os.path.join(root, 'build.sh'), 'w') as f:
            f.write('case "$mode" in\n  test)\n    ;;\n  install)\n    ;;\nesac\n')
        with open(os.path.join(root, 'cmake', 'Targets.cmake'), 'w') as f:
            f.write('install(FILES CalpenoConfig.cmake)\n')
        with open(os.path.join(root, 'lib1', 'Thing.h'), 'w') as f:
            f.write('class Thing { void run(); };\nconst char* v = getenv("CALPENO_REAL");\n'
                    'const char* d = "/run/calpeno";\n')
        tree = Tree(root)
        good = ('`./build.sh test` `./build.sh install [PREFIX]` `#include "lib1/Thing.h"` `lib1/` '
                '`tests/` `CALPENO_REAL` `/run/calpeno` `lib/cmake/Calpeno/CalpenoConfig.cmake` '
                '`Thing::run` `apt-get install` `-z defs`')
        if check(good, tree):
            print('self-test: a README naming only what exists was refused:', check(good, tree))
            return 1
        planted = {
            '`./build.sh nosuch`': 'mode',
            '`#include "lib1/Gone.h"`': 'header',
            '`lib2/`': 'folder',
            '`lib1/Gone.cpp`': 'file',
            '`CALPENO_GONE`': 'variable',
            '`/var/lib/gone`': 'absolute path',
            '`lib/cmake/Gone/GoneConfig.cmake`': 'installed path',
            '`Thing::fly`': 'name',
            '`NoSuchClass`': 'word',
        }
        failed = 0
        for text, kind in planted.items():
            if not check(good + ' ' + text, tree):
                print(f'self-test: a README naming a missing {kind} ({text}) passed')
                failed = 1
        return failed


def main():
    if sys.argv[1:] == ['--self-test']:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    root = sys.argv[1]
    with open(os.path.join(root, 'README.md'), encoding='utf-8') as f:
        text = f.read()
    misses = check(text, Tree(root))
    for m in misses:
        print('README.md:', m)
    return 1 if misses else 0


if __name__ == '__main__':
    sys.exit(main())
