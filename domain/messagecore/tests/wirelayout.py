# Records described by their layout, a list of (member name, kind), packed with the field
# encoders of wireform and read back apart from them: a struct reader for the binary form and
# json.loads for the JSON form. Kinds: a struct format of one number ('i', 'I', 'q', 'Q'), '?'
# a bool, 's' a string (bytes), ('list', kind), 'kvps' a (dict, comments) pair of bytes and
# ('ptr', kind) a shared pointer, None or (id, value), ('rec', layout) a nested record, a dict.
import json
import struct
from wireform import *

def pack(kind, v):
    if kind == '?': return boolean(v)
    if kind == 's': return string(v)
    if kind == 'kvps':
        pairs, comments = v
        return (struct.pack('<Q', len(pairs)) + b''.join(b_str(k) + b_str(x) for k, x in pairs.items())
                + vector_of([string(c) for c in comments])[0],
                j_obj([(b'mKvps', j_obj([(k, j_str(x)) for k, x in pairs.items()])),
                       (b'mComments', vector_of([string(c) for c in comments])[1])]))
    if isinstance(kind, tuple) and kind[0] == 'list': return vector_of([pack(kind[1], x) for x in v])
    if isinstance(kind, tuple) and kind[0] == 'ptr':
        return pointer(0) if v is None else pointer(v[0], pack(kind[1], v[1]))
    if isinstance(kind, tuple) and kind[0] == 'rec': return pack_record(kind[1], v)
    return field(kind, v)

def pack_record(layout, values): return record([(name.encode(), pack(kind, values[name])) for name, kind in layout])

class Reader:
    def __init__(self, data): self.data, self.at = data, 0
    def take(self, n):
        if self.at + n > len(self.data): raise ValueError('payload ends at %d, %d more wanted' % (len(self.data), n))
        self.at += n
        return self.data[self.at - n:self.at]
    def num(self, fmt): return struct.unpack('<' + fmt, self.take(struct.calcsize('<' + fmt)))[0]
    def str(self): return self.take(self.num('Q'))
    def read(self, kind):
        if kind == '?':
            b = self.num('B')
            if b > 1: raise ValueError('bool byte %d' % b)
            return b == 1
        if kind == 's': return self.str()
        if kind == 'kvps':
            pairs = {}
            for _ in range(self.num('Q')):
                k, x = self.str(), self.str()
                pairs.setdefault(k, x)
            return (pairs, [self.str() for _ in range(self.num('Q'))])
        if isinstance(kind, tuple) and kind[0] == 'list': return [self.read(kind[1]) for _ in range(self.num('Q'))]
        if isinstance(kind, tuple) and kind[0] == 'ptr':
            pid = self.num('I')
            return (pid, self.read(kind[1])) if pid & 0x80000000 else (None if pid == 0 else (pid, None))
        if isinstance(kind, tuple) and kind[0] == 'rec': return {name: self.read(k) for name, k in kind[1]}
        return self.num(kind)

def read_binary(layout, data):
    r = Reader(data)
    values = {name: r.read(kind) for name, kind in layout}
    if r.at != len(data): raise ValueError('%d bytes after the last field' % (len(data) - r.at))
    return values

def from_json(kind, v):
    if kind == '?':
        if not isinstance(v, bool): raise ValueError('not a bool: %r' % (v,))
        return v
    if kind == 's':
        if not isinstance(v, str): raise ValueError('not a string: %r' % (v,))
        return v.encode('utf-8', 'surrogateescape')
    if kind == 'kvps':
        members = [name for name, _ in v]
        if members != ['mKvps', 'mComments']: raise ValueError('KVPs members %r' % members)
        pairs = {}
        for k, x in v[0][1]: pairs.setdefault(from_json('s', k), from_json('s', x))
        return (pairs, [from_json('s', c) for c in v[1][1]])
    if isinstance(kind, tuple) and kind[0] == 'list': return [from_json(kind[1], x) for x in v]
    if isinstance(kind, tuple) and kind[0] == 'ptr':
        (name, wrapper), = v
        if name != 'ptr_wrapper': raise ValueError('pointer member %r' % name)
        wrapper = dict(wrapper)
        pid = wrapper['id']
        if pid == 0: return None
        return (pid, from_json(kind[1], wrapper['data']) if pid & 0x80000000 else None)
    if isinstance(kind, tuple) and kind[0] == 'rec': return read_members(kind[1], v)
    if isinstance(v, bool) or not isinstance(v, int): raise ValueError('not an integer: %r' % (v,))
    return v

# Every member in layout order; objects are kept as their (name, value) pairs to see that order.
def read_members(layout, members):
    if not isinstance(members, list): raise ValueError('not an object: %r' % (members,))
    names = [name for name, _ in members]
    if names != [name for name, _ in layout]: raise ValueError('members %r' % names)
    return {name: from_json(kind, value) for (name, kind), (_, value) in zip(layout, members)}

def read_json(layout, text): return read_members(layout, json.loads(text, object_pairs_hook=list))

# The same values with each KVPs' pairs in the order another packing put them, so that the packed
# bytes can be compared whole.
def reorder(layout, values, order):
    def one(kind, v, o):
        if kind == 'kvps': return ({k: v[0][k] for k in o[0]}, v[1]) if set(o[0]) == set(v[0]) else v
        if isinstance(kind, tuple) and kind[0] == 'ptr' and v is not None and o is not None and v[1] is not None:
            return (v[0], one(kind[1], v[1], o[1]))
        return v
    return {name: one(kind, values[name], order[name]) for name, kind in layout}

# Reads lines "name binary-hex json-hex" that C++ packed ("-": no bytes); each is decoded in both forms and compared
# with the row's values; prints "name binary-hex json-hex" of this side's packing, or a line
# starting with "MISMATCH".
def check_rows(rows, lines):
    for line in lines:
        name, binary, text = line.split()
        layout, values = rows[name]
        try:
            from_binary = read_binary(layout, bytes.fromhex('' if binary == '-' else binary))
            from_text = read_json(layout, bytes.fromhex(text))
        except (ValueError, KeyError) as e:
            print('MISMATCH', name, 'unreadable:', e)
            continue
        if from_binary != values or from_text != values:
            print('MISMATCH', name, repr(from_binary), repr(from_text), repr(values))
            continue
        ours = pack_record(layout, reorder(layout, values, from_binary))
        print(name, ours[0].hex() or '-', ours[1].hex())
