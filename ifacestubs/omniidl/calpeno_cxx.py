# omniidl back-end for the interface library: omniORB's own C++ back-end,
# then a pass over the SK unit it wrote (stubs, skeletons, marshalling).
#
#   omniidl -p <this folder> -bcalpeno_cxx [the C++ back-end's -Wb options] file.idl
#
# The pass
# - makes every string that the generated code marshals go through
#   IfaceStubs::stringOrEmpty(), so a null string member or argument travels
#   as the empty string instead of stopping the process inside omniORB;
# - makes a reply that carries a user exception outside the operation's
#   raises clause end in UNKNOWN with COMPLETED_YES (the request completed);
# - rebuilds the local-call function of every operation. For a collocated
#   call it calls the servant directly, as before. For a request that came in
#   through the ORB it runs the server interception points around the
#   servant call (ifacestubs/Interception), refuses a null structure or
#   sequence result or out value with BAD_PARAM (omniORB would dereference
#   it) while a null string one goes out as the empty string, and
#   answers a user exception outside the raises clause with UNKNOWN;
# - writes, per operation, the request information that the interceptors see
#   (arguments in order, the raises clause in order, the result), and wraps
#   each stub's invocation in the client interception points.
#
# A last pass over the header lists each enumeration's members in a macro
# (CALPENO_IDL_ENUM_<Module>_<Enum>), for build-time checks of code that
# mirrors an enumeration.
#
# A pass over the header gives every class of a string sequence its own
# marshalling, which sends a null element as the empty string (omniORB's
# sends it to strlen and stops the process).
#
# Unions and recursive values:
# - a default-constructed union holds the branch of the discriminant's first
#   value with an empty or zero value (omniORB leaves it uninitialised, and
#   marshalling it switches on an undefined discriminant);
# - a setter (and so a copy or assignment) that stores a new copy of its
#   value allocates the copy before it releases the branch held, so a failed
#   allocation leaves the union as it was, and a value from inside the union
#   itself is copied before it is freed;
# - decoding a union reads the discriminant before it releases the branch it
#   holds, so a refused discriminant (an enumeration value out of range is
#   MARSHAL) leaves the union as it was; a branch that is allocated is owned
#   by the union before it is read, so a failed read does not leak it;
#   marshalling a union whose decoding failed half way is refused with
#   BAD_PARAM instead of reading freed memory;
# - a structure or union that holds a sequence of itself (or of a type that
#   encloses it) counts its nesting while it decodes and refuses more than
#   IfaceStubs::kMaxDecodeDepth levels with MARSHAL, so a peer's deeply nested
#   value cannot exhaust the stack;
# - each anonymous sequence of such a value is also named _tao_seq_<element>.
#
# The rewrites look for text of omniORB 4.2's generated code; each one counts
# its matches against what the IDL declares and the run fails on a mismatch,
# so a different omniidl cannot slip through half patched.

import re
import sys

from omniidl import idlast, idltype, idlvisitor
from omniidl_be import cxx
from omniidl_be.cxx import config
from omniidl_be.cxx import types as cxxtypes

usage_string = cxx.usage_string
cpp_args = cxx.cpp_args

SUPPORT_INCLUDES = ('#include <ifacestubs/StubSupport.h>\n'
                    '#include <ifacestubs/Interception/GeneratedCalls.h>\n')

_MARSHAL_STRING = re.compile(r'(\w+)\.marshalString\((.+),(\d+)\);')

_UNLISTED_USER_EXCEPTION = re.compile(
    r'OMNIORB_THROW\(UNKNOWN,UNKNOWN_UserException,\s*'
    r'\(::CORBA::CompletionStatus\)s\.completion\(\)\);')

# The local-call function of each operation: omniORB calls it for a
# collocated call and, with is_upcall() true, for a request that came in
# through the ORB.
_LOCAL_CALL = re.compile(
    r'static void\n(?P<name>_0RL_lcfn_\w+)\(omniCallDescriptor\*(?: cd| _OMNIORB_EX_ONLY_CD\(cd\))?, '
    r'omniServant\* svnt\)\n\{\n(?P<body>.*?)\n\}\n', re.S)
_DESCRIPTOR_LINE = re.compile(r'^  (\w+)\* tcd = \(\1\*\)cd;$', re.M)
_SERVANT_LINE = re.compile(
    r'^  \S+\* impl = \([^\n]*\) svnt->_ptrToInterface\((?P<iface>[\w:]+)::_PD_repoId\);$', re.M)
_CALL_LINE = re.compile(r'^  ((?:tcd->result = )?impl->(?P<op>\w+)\([^\n]*\);)$', re.M)

# A stub method: the call descriptor, the in-arguments stored into it, then
# the invocation.
_STUB_INVOKE = re.compile(
    r'(?P<head>\n  (?P<desc>\w+) _call_desc\((?P<lcfn>_0RL_lcfn_\w+), "(?P<op>\w+)", \d+\);\n'
    r'(?:  _call_desc\.arg_\d+ = [^\n]*;\n)*\n*)  _invoke\(_call_desc\);\n')


# Every call descriptor learns the client request information of its call;
# omniORB calls initialiseCall() only when it is about to marshal a request
# for a remote object, once per attempt, so collocated calls skip the client
# interception points as they skip marshalling.
_DESCRIPTOR_CLASS = re.compile(r'(\nclass (\w+)\n  : public omniCallDescriptor\n\{\npublic:\n)')
_DESCRIPTOR_HOOK = (
    '  ::Interception::ClientRequestInfo* _interception = 0;\n'
    '  void initialiseCall(cdrStream& _s) override {\n'
    '    omniCallDescriptor::initialiseCall(_s);\n'
    '    if (_interception) ::Interception::clientSendRequest(*_interception);\n'
    '  }\n')


def _fail(message):
    sys.stderr.write('calpeno_cxx: ' + message + '\n')
    sys.exit(1)


class _Operations(idlvisitor.AstVisitor):
    """Every operation of every interface, by (C++ interface name, name)."""

    def __init__(self):
        self.operations = {}

    def visitAST(self, node):
        for declaration in node.declarations():
            declaration.accept(self)

    def visitModule(self, node):
        for definition in node.definitions():
            definition.accept(self)

    def visitInterface(self, node):
        interface = '::'.join(node.scopedName())
        for callable_ in node.callables():
            if isinstance(callable_, idlast.Operation):
                self.operations[(interface, callable_.identifier())] = (node, callable_)

    def visitForward(self, node):
        pass


def _type_code_name(declaration):
    scope = declaration.scopedName()
    return '::'.join(scope[:-1] + ['_tc_' + scope[-1]])


def _value_kind(idl_type):
    """'void', 'objref', 'string', 'variable' or 'fixed' for a result or value."""
    wrapped = cxxtypes.Type(idl_type)
    plain = wrapped.deref()
    if plain.void():
        return 'void'
    if plain.objref() or plain.interface():
        return 'objref'
    if plain.string():
        return 'string'
    if wrapped.variable():
        return 'variable'
    return 'fixed'


def _held_value(expression, kind):
    return expression + '.in()' if kind in ('objref', 'string', 'variable') else expression


def _null_check(expression, kind):
    # A null string result or out value is left as it is: its marshalling
    # sends it as the empty string.
    if kind == 'variable':
        return '(' + expression + '.operator->() == 0)'
    return None


class _Operation(object):
    def __init__(self, interface, operation, descriptor):
        self.interface = interface
        self.operation = operation
        self.descriptor = descriptor  # C++ class of the call descriptor, or None
        self.name = operation.identifier()
        self.class_name = 'RequestInfo_' + '_'.join(interface.scopedName()) + '_' + self.name
        self.result_kind = _value_kind(operation.returnType())

    def in_arguments(self):
        return [i for i, p in enumerate(self.operation.parameters()) if p.is_in()]

    def out_values(self):
        """(expression, kind) of the result and every out value."""
        values = []
        if self.result_kind != 'void':
            values.append(('tcd->result', self.result_kind))
        for i, p in enumerate(self.operation.parameters()):
            if p.is_out():
                values.append(('tcd->arg_%d' % i, _value_kind(p.paramType())))
        return values

    def reads_call(self):
        """Whether the interception data reads the call descriptor: only for
        in arguments or a result."""
        return bool(self.descriptor) and (bool(self.in_arguments()) or self.result_kind != 'void')

    def data_class(self):
        """The OperationData that both interception sides show."""
        lines = ['namespace {',
                 'class ' + self.class_name + ' final : public ::Interception::OperationData {',
                 ' public:']
        if self.reads_call():
            lines.append('  explicit ' + self.class_name + '(' + self.descriptor + '* call) : tcd(call) {}')
        arguments = self.in_arguments()
        lines.append('  ::Interception::ParameterList arguments() const override {')
        lines.append('    ::Interception::ParameterList list(%d);' % len(arguments))
        for slot, index in enumerate(arguments):
            if self.operation.parameters()[index].is_out():
                lines.append('    ::Interception::insertInout(list[%d].argument, tcd->arg_%d);' % (slot, index))
                lines.append('    list[%d].mode = ::Interception::PARAM_INOUT;' % slot)
            else:
                lines.append('    ::Interception::insertCopy(list[%d].argument, tcd->arg_%d);' % (slot, index))
        lines.append('    return list;')
        lines.append('  }')
        raises = [_type_code_name(e) for e in self.operation.raises()]
        lines.append('  ::Interception::ExceptionList exceptions() const override {')
        if raises:
            lines.append('    static const ::CORBA::TypeCode_ptr table[] = {' + ', '.join(raises) + '};')
            lines.append('    return ::Interception::exceptionList(table, %d);' % len(raises))
        else:
            lines.append('    return ::Interception::ExceptionList();')
        lines.append('  }')
        lines.append('  ::CORBA::Any result() const override {')
        if self.result_kind == 'void':
            lines.append('    return ::Interception::voidAny();')
        else:
            lines.append('    ::CORBA::Any any;')
            lines.append('    ::Interception::insertCopy(any, ' +
                         _held_value('tcd->result', self.result_kind) + ');')
            lines.append('    return any;')
        lines.append('  }')
        if self.reads_call():
            lines += [' private:', '  ' + self.descriptor + '* tcd;']
        lines += ['};', '}  // namespace', '']
        return '\n'.join(lines) + '\n'

    def data_object(self, descriptor_expression):
        if self.reads_call():
            return '  ' + self.class_name + ' _data(' + descriptor_expression + ');\n'
        return '  ' + self.class_name + ' _data;\n'


class _Pass(object):
    def __init__(self, tree):
        collector = _Operations()
        tree.accept(collector)
        self.operations = collector.operations
        self.by_local_call = {}

    def local_call(self, match):
        name = match.group('name')
        body = match.group('body')
        descriptor = _DESCRIPTOR_LINE.search(body)
        servant = _SERVANT_LINE.search(body)
        call = _CALL_LINE.search(body)
        if not servant or not call:
            _fail(name + ': local-call function of an unknown form')
        key = (servant.group('iface'), call.group('op'))
        if key not in self.operations:
            _fail(name + ': no IDL operation %s::%s' % key)
        interface, operation = self.operations[key]
        op = _Operation(interface, operation, descriptor.group(1) if descriptor else None)
        self.by_local_call[name] = op
        call = call.group(1)
        checks = []
        for expression, kind in op.out_values():
            test = _null_check(expression, kind)
            if test:
                checks.append(test)
        lines = ['static void',
                 name + '(omniCallDescriptor* cd, omniServant* svnt)',
                 '{']
        if descriptor:
            lines.append(descriptor.group(0))
        lines += [servant.group(0),
                  '  if (!cd->is_upcall()) {',
                  '    ' + call,
                  '    return;',
                  '  }']
        text = '\n'.join(lines) + '\n'
        text += op.data_object('tcd')
        text += '  ::Interception::ServerRequestInfo _info("%s", _data, svnt);\n' % op.name
        text += '  ::Interception::runServerUpcall(_info, [&] {\n'
        text += '    ' + call + '\n'
        if checks:
            text += ('    if (' + ' || '.join(checks) + ')\n'
                     '      throw ::CORBA::BAD_PARAM(0, ::CORBA::COMPLETED_YES);\n')
        text += ('  }, [&](const ::CORBA::UserException& _raised) {\n'
                 '    ::IfaceStubs::rethrowUserException(cd, _raised);\n'
                 '  });\n'
                 '}\n')
        return op.data_class() + text

    def stub_invoke(self, match):
        op = self.by_local_call.get(match.group('lcfn'))
        if op is None:
            _fail(match.group('op') + ': stub without a rebuilt local-call function')
        return (match.group('head') +
                '  {\n' +
                op.data_object('&_call_desc').replace('  ', '    ', 1) +
                '    ::Interception::ClientRequestInfo _info("%s", _data, this);\n' % op.name +
                '    ::Interception::runClientCall(_info, _call_desc._interception,\n'
                '                                  [&] { _invoke(_call_desc); });\n'
                '  }\n')


def _patch(path, tree):
    with open(path) as f:
        text = f.read()

    text, strings = _MARSHAL_STRING.subn(
        r'\1.marshalString(::IfaceStubs::stringOrEmpty(\2),\3);', text)
    if 'marshalString(' in text and strings == 0:
        _fail(path + ': string marshalling of an unknown form')

    text, unlisted = _UNLISTED_USER_EXCEPTION.subn(
        'OMNIORB_THROW(UNKNOWN,UNKNOWN_UserException,::CORBA::COMPLETED_YES);', text)
    if 'UNKNOWN_UserException' in text and unlisted == 0:
        _fail(path + ': user-exception dispatch of an unknown form')

    patch = _Pass(tree)
    functions = len(re.findall(r'^_0RL_lcfn_\w+\(omniCallDescriptor', text, re.M))
    text, calls = _LOCAL_CALL.subn(patch.local_call, text)
    if calls != functions or 'HAS_Cplusplus_catch_exception_by_base' in text:
        _fail(path + ': %d of %d local-call functions rebuilt' % (calls, functions))

    descriptors = text.count('\n  : public omniCallDescriptor\n')
    text, hooked = _DESCRIPTOR_CLASS.subn(lambda m: m.group(1) + _DESCRIPTOR_HOOK, text)
    if hooked != descriptors:
        _fail(path + ': %d of %d call descriptors hooked' % (hooked, descriptors))

    stubs = text.count('  _invoke(_call_desc);\n')
    text, wrapped = _STUB_INVOKE.subn(patch.stub_invoke, text)
    if wrapped != stubs or wrapped != calls:
        _fail(path + ': %d of %d stub invocations wrapped' % (wrapped, stubs))

    marker = '#include <omniORB4/IOP_S.h>\n'
    if marker not in text:
        _fail(path + ': no omniORB include to put the support headers after')
    text = text.replace(marker, marker + SUPPORT_INCLUDES, 1)

    with open(path, 'w') as f:
        f.write(text)


_STRING_SEQUENCE_CLASS = re.compile(
    r'(\n(?P<indent> *)class (?P<name>\w+) : public _CORBA_(?:Unbounded|Bounded)_Sequence_String(?:<\d+>)? \{\n'
    r'(?P=indent)public:\n)')


def _string_sequence_marshal(match):
    inner = match.group('indent') + '  '
    return (match.group(1) +
            inner + '// Hides the base class\'s marshalling: a null element travels as "".\n' +
            inner + 'inline void operator>>= (cdrStream& _s) const {\n' +
            inner + '  _CORBA_ULong _length = length();\n' +
            inner + '  _length >>= _s;\n' +
            inner + '  for (_CORBA_ULong _i = 0; _i < _length; ++_i) {\n' +
            inner + '    const char* _e = (*this)[_i];\n' +
            inner + '    _s.marshalString(_e ? _e : "");\n' +
            inner + '  }\n' +
            inner + '}\n')


def _patch_header(path):
    with open(path) as f:
        text = f.read()
    sequences = len(re.findall(r'class \w+ : public _CORBA_\w+_Sequence_String', text))
    text, patched = _STRING_SEQUENCE_CLASS.subn(_string_sequence_marshal, text)
    if patched != sequences:
        _fail(path + ': %d of %d string sequence classes patched' % (patched, sequences))
    with open(path, 'w') as f:
        f.write(text)


class _Constructed(idlvisitor.AstVisitor):
    """The unions of the file, and the structures and unions that nest."""

    def __init__(self):
        self.unions = []
        self.recursive = []

    def visitAST(self, node):
        for declaration in node.declarations():
            if declaration.mainFile():
                declaration.accept(self)

    def visitModule(self, node):
        for definition in node.definitions():
            definition.accept(self)

    def visitInterface(self, node):
        for declaration in node.declarations():
            declaration.accept(self)

    def visitForward(self, node):
        pass

    def _member_types(self, node):
        if isinstance(node, idlast.Struct):
            for member in node.members():
                if member.constrType():
                    member.memberType().decl().accept(self)
                yield member.memberType()
        else:
            for case in node.cases():
                if case.constrType():
                    case.caseType().decl().accept(self)
                yield case.caseType()

    def _nests(self, node, member_type):
        # A sequence whose element is the node itself or a type enclosing it.
        if not isinstance(member_type, idltype.Sequence):
            return False
        element = member_type.seqType()
        if not isinstance(element, idltype.Declared):
            return False
        scope = element.decl().scopedName()
        return node.scopedName()[:len(scope)] == scope

    def _constructed(self, node):
        # Every member is visited (nested declarations included) before the test.
        if any([self._nests(node, t) for t in list(self._member_types(node))]):
            self.recursive.append(node)

    def visitStruct(self, node):
        self._constructed(node)

    def visitException(self, node):
        pass

    def visitUnion(self, node):
        self.unions.append(node)
        self._constructed(node)

    def visitStructForward(self, node):
        pass

    def visitUnionForward(self, node):
        pass

    def visitTypedef(self, node):
        if node.constrType():
            node.aliasType().decl().accept(self)

    def visitEnum(self, node):
        pass

    def visitConst(self, node):
        pass


_ZERO_KINDS = (idltype.tk_short, idltype.tk_long, idltype.tk_ushort, idltype.tk_ulong,
               idltype.tk_float, idltype.tk_double, idltype.tk_octet, idltype.tk_char,
               idltype.tk_longlong, idltype.tk_ulonglong, idltype.tk_boolean)


def _union_default(node):
    """The setter call that gives a default-constructed union its value."""
    first = None
    for case in node.cases():
        for label in case.labels():
            if label.default():
                continue
            value = label.value()
            ordinal = value.value() if isinstance(value, idlast.Enumerator) else value
            if first is None or ordinal < first[0]:
                first = (ordinal, case)
    if first is None:
        _fail('::'.join(node.scopedName()) + ': union without a labelled case')
    case = first[1]
    member = case.declarator().identifier()
    kind = case.caseType().unalias().kind()
    if kind == idltype.tk_string:
        return member + '("")'
    if kind in _ZERO_KINDS:
        return member + '(0)'
    _fail('::'.join(node.scopedName()) + ': no default value for the branch ' + member)


# A union setter that stores a new copy of its value: it releases the branch
# held, sets the flags, then allocates.
_UNION_COPYING_SETTER = re.compile(
    r'\n *_release_member\(\);\n'
    r'(?P<flags>(?: *_pd__(?:initialised|d|default) = [^;\n]+;\n)+)'
    r'(?P<indent> *)_pd_(?P<member>\w+) = (?P<copy>new [^;\n]+|::CORBA::string_dup\([^;\n]+\));\n')
_UNION_ASSIGNMENT = re.compile(
    r'(\n *(?P<name>\w+)& operator=\(const (?P=name)& _value\) \{\n *if \(&_value != this\) \{\n'
    r' *if \(_value\._pd__initialised\) \{\n)(?P<indent> *)switch\(_value\._pd__d\) \{\n(?P<cases>.*?)\n'
    r'(?P=indent)\}\n(?P=indent)_pd__d = _value\._pd__d;\n *\n(?P=indent)_pd__initialised = _value\._pd__initialised;\n',
    re.S)
_UNION_ALLOCATION_AFTER_RELEASE = re.compile(
    r'_release_member\(\);\n(?: *_pd__\w+ = [^;\n]+;\n)* *_pd_\w+ = (?:new |::CORBA::string_dup)')


def _cxx_name(node):
    return '::'.join(node.scopedName())


def _patch_constructed(sk_path, header_path, tree):
    found = _Constructed()
    tree.accept(found)

    with open(header_path) as f:
        header = f.read()
    for union in found.unions:
        name = union.identifier()
        pattern = re.compile(r'(\n *' + name + r'\(\): _pd__initialised\(0\) \{\n) *\n( *\})')
        header, count = pattern.subn(
            lambda m: m.group(1) + '        ' + _union_default(union) + ';\n' + m.group(2), header)
        if count != 1:
            _fail(header_path + ': default constructor of ' + name + ' of an unknown form')
    # A setter that copies its value into a new branch makes the copy before
    # it releases the branch held: when the allocation fails the union keeps
    # its value (it was left marked as holding the new branch, with the old
    # branch's freed pointer, which its destructor freed again), and a value
    # taken from inside the union itself is copied before it is freed.
    header, copies = _UNION_COPYING_SETTER.subn(
        lambda m: ('\n' + m.group('indent') + 'auto* _fresh = ' + m.group('copy') + ';\n' +
                   m.group('indent') + '_release_member();\n' + m.group('flags') +
                   m.group('indent') + '_pd_' + m.group('member') + ' = _fresh;\n'),
        header)
    if found.unions and (copies == 0 or _UNION_ALLOCATION_AFTER_RELEASE.search(header)):
        _fail(header_path + ': union setters of an unknown form')
    # Assignment reads the source's discriminant once, before the setter
    # releases the branch held, which may hold the source (a union assigned
    # a value from inside itself).
    header, assignments = _UNION_ASSIGNMENT.subn(
        lambda m: (m.group(1) + m.group('indent') + 'const auto _disc = _value._pd__d;\n' +
                   m.group('indent') + 'switch(_disc) {\n' + m.group('cases') + '\n' +
                   m.group('indent') + '}\n' + m.group('indent') + '_pd__d = _disc;\n' +
                   m.group('indent') + '_pd__initialised = 1;\n'),
        header)
    if assignments != len(found.unions):
        _fail(header_path + ': %d of %d union assignments patched' % (assignments, len(found.unions)))
    # The anonymous sequences of a recursive value also go by the names the
    # value's users know them by: _tao_seq_ and the element type.
    header = re.sub(r'(\n( *)typedef _CORBA_Unbounded_Sequence< (\w+) >  (_\w+_seq);\n)',
                    r'\1\2typedef \4 _tao_seq_\3;\n', header)
    with open(header_path, 'w') as f:
        f.write(header)

    with open(sk_path) as f:
        text = f.read()
    for union in found.unions:
        cxx_name = _cxx_name(union)
        disc = cxxtypes.Type(union.switchType()).base()
        decode = re.compile(
            r'(\nvoid\n' + re.escape(cxx_name) + r'::operator<<= \(cdrStream& _n\)\n\{\n)'
            r'  _release_member\(\);\n *\n  \((?P<type>[\w:]+)&\)_pd__d <<= _n;\n'
            r'(?P<body>.*?\n)  _pd__initialised = 1;\n\}\n', re.S)
        match = decode.search(text)
        if not match:
            _fail(sk_path + ': decoding of ' + cxx_name + ' of an unknown form')
        body, owned = re.subn(r'(\n *_pd_\w+ = new [^;]+;\n)', r'\1      _pd__initialised = 1;\n',
                              match.group('body'))
        replacement = (match.group(1) +
                       '  ' + disc + ' _disc;\n'
                       '  (' + match.group('type') + '&)_disc <<= _n;\n'
                       '  _release_member();\n'
                       '  _pd__d = _disc;\n' +
                       body +
                       '  _pd__initialised = 1;\n}\n')
        text = text[:match.start()] + replacement + text[match.end():]
        encode = re.compile(
            r'(\nvoid\n' + re.escape(cxx_name) + r'::operator>>= \(cdrStream& _n\) const\n\{\n)')
        text, count = encode.subn(
            r'\1  if (!_pd__initialised)\n'
            r'    OMNIORB_THROW(BAD_PARAM, BAD_PARAM_InvalidUnionDiscValue, ::CORBA::COMPLETED_NO);\n',
            text)
        if count != 1:
            _fail(sk_path + ': encoding of ' + cxx_name + ' of an unknown form')
    for node in found.recursive:
        cxx_name = _cxx_name(node)
        decode = re.compile(
            r'(\nvoid\n' + re.escape(cxx_name) + r'::operator<<= \(cdrStream ?& ?_n\)\n\{\n)')
        text, count = decode.subn(r'\1  ::IfaceStubs::DecodeDepth _depth(_n);\n', text)
        if count != 1:
            _fail(sk_path + ': decoding of ' + cxx_name + ' of an unknown form')
    with open(sk_path, 'w') as f:
        f.write(text)


def _enumerations(tree):
    """Every enumeration the file declares (in its modules and interfaces)."""
    found = []

    def walk(nodes):
        for node in nodes:
            if isinstance(node, idlast.Enum):
                found.append(node)
            elif isinstance(node, idlast.Module):
                walk(node.definitions())
            elif isinstance(node, idlast.Interface):
                walk(node.contents())

    walk([d for d in tree.declarations() if d.mainFile()])
    return found


def _add_enumeration_members(header_path, tree):
    """Writes, inside the header's include guard, one macro per enumeration
    that lists its members in order, so that code mirroring an enumeration
    checks every member at build time and stops the build when the
    interface gains one:
        #define CALPENO_IDL_ENUM_<Module>_<Enum>(X) X(FIRST) X(SECOND) ..."""
    enumerations = _enumerations(tree)
    if not enumerations:
        return
    with open(header_path) as f:
        text = f.read()
    lines = ['', '// Members of each enumeration in order, for build-time checks of code',
             '// that mirrors one: CALPENO_IDL_ENUM_<scope>_<name>(X) is X(member) for each.']
    for node in enumerations:
        members = ' '.join('X(%s)' % e.identifier() for e in node.enumerators())
        lines.append('#define CALPENO_IDL_ENUM_%s(X) %s' % ('_'.join(node.scopedName()), members))
    guard = text.rfind('\n#endif')
    if guard < 0:
        _fail(header_path + ': no include guard to end')
    text = text[:guard] + '\n'.join(lines) + '\n' + text[guard:]
    with open(header_path, 'w') as f:
        f.write(text)


def run(tree, args):
    cxx.run(tree, args)
    _patch(config.state['Basename'] + config.state['SK Suffix'], tree)
    _patch_header(config.state['Basename'] + config.state['HH Suffix'])
    _patch_constructed(config.state['Basename'] + config.state['SK Suffix'],
                       config.state['Basename'] + config.state['HH Suffix'], tree)
    _add_enumeration_members(config.state['Basename'] + config.state['HH Suffix'], tree)
