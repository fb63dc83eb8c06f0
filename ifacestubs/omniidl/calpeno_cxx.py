# omniidl back-end for the interface library: omniORB's own C++ back-end,
# then a pass over what it wrote.
#
#   omniidl -p <this folder> -bcalpeno_cxx [the C++ back-end's -Wb options] file.idl
#
# The pass makes every string that the generated code marshals go through
# IfaceStubs::stringOrEmpty(), so a null string member or argument travels as
# the empty string instead of stopping the process inside omniORB.
#
# The rewrites look for text of omniORB 4.2's generated code; each one counts
# its matches and the run fails when a pattern that must match finds nothing,
# so a different omniidl cannot slip through unpatched.

import os
import re
import sys

from omniidl_be import cxx
from omniidl_be.cxx import config

usage_string = cxx.usage_string
cpp_args = cxx.cpp_args

SUPPORT_INCLUDE = '#include <ifacestubs/StubSupport.h>\n'

_MARSHAL_STRING = re.compile(r'(\w+)\.marshalString\((.+),(\d+)\);')

# A reply that carries a user exception outside the operation's raises clause
# comes from a server that completed the request: UNKNOWN, COMPLETED_YES.
_UNLISTED_USER_EXCEPTION = re.compile(
    r'OMNIORB_THROW\(UNKNOWN,UNKNOWN_UserException,\s*'
    r'\(::CORBA::CompletionStatus\)s\.completion\(\)\);')


# The local-call function of each operation: omniORB calls it for a
# collocated call and, with is_upcall() true, for a request that came in
# through the ORB. Each one is rebuilt around the servant call it makes.
_LOCAL_CALL = re.compile(
    r'static void\n(?P<name>_0RL_lcfn_\w+)\(omniCallDescriptor\*(?: cd| _OMNIORB_EX_ONLY_CD\(cd\))?, omniServant\* svnt\)\n'
    r'\{\n(?P<body>.*?)\n\}\n', re.S)
_DESCRIPTOR_LINE = re.compile(r'^  (\w+)\* tcd = \(\1\*\)cd;$', re.M)
_SERVANT_LINE = re.compile(r'^  \S+\* impl = \([^\n]*\) svnt->_ptrToInterface\([^\n]*\);$', re.M)
_CALL_LINE = re.compile(r'^  ((?:tcd->result = )?impl->\w+\([^\n]*\);)$', re.M)


def _local_call(match):
    body = match.group('body')
    descriptor = _DESCRIPTOR_LINE.search(body)
    servant = _SERVANT_LINE.search(body)
    call = _CALL_LINE.search(body)
    if not servant or not call:
        _fail(match.group('name') + ': local-call function of an unknown form')
    call = call.group(1)
    lines = ['static void',
             match.group('name') + '(omniCallDescriptor* cd, omniServant* svnt)',
             '{']
    if descriptor:
        lines.append(descriptor.group(0))
    lines += [servant.group(0),
              '  if (!cd->is_upcall()) {',
              '    ' + call,
              '    return;',
              '  }',
              '  try {',
              '    ' + call,
              '  } catch (const ::CORBA::UserException& _raised) {',
              '    ::IfaceStubs::rethrowUserException(cd, _raised);',
              '  }',
              '}',
              '']
    return '\n'.join(lines)


def _fail(message):
    sys.stderr.write('calpeno_cxx: ' + message + '\n')
    sys.exit(1)


def _guard_null_strings(text):
    return _MARSHAL_STRING.subn(
        r'\1.marshalString(::IfaceStubs::stringOrEmpty(\2),\3);', text)


def _add_support_include(text, name):
    marker = '#include <omniORB4/IOP_S.h>\n'
    if marker not in text:
        _fail(name + ': no omniORB include to put the support header after')
    return text.replace(marker, marker + SUPPORT_INCLUDE, 1)


def _patch(path):
    with open(path) as f:
        text = f.read()
    text, strings = _guard_null_strings(text)
    if 'marshalString(' in text and strings == 0:
        _fail(path + ': string marshalling of an unknown form')
    text, unlisted = _UNLISTED_USER_EXCEPTION.subn(
        'OMNIORB_THROW(UNKNOWN,UNKNOWN_UserException,::CORBA::COMPLETED_YES);', text)
    if 'UNKNOWN_UserException' in text and unlisted == 0:
        _fail(path + ': user-exception dispatch of an unknown form')
    functions = len(re.findall(r'^_0RL_lcfn_\w+\(omniCallDescriptor', text, re.M))
    text, calls = _LOCAL_CALL.subn(_local_call, text)
    if calls != functions or 'HAS_Cplusplus_catch_exception_by_base' in text:
        _fail(path + ': %d of %d local-call functions rebuilt' % (calls, functions))
    text = _add_support_include(text, path)
    with open(path, 'w') as f:
        f.write(text)


def run(tree, args):
    cxx.run(tree, args)
    basename = config.state['Basename']
    # The stubs, skeletons and struct and exception marshalling all live in
    # the SK unit; the DynSK unit (type codes, Any) calls into it.
    _patch(basename + config.state['SK Suffix'])
