# Value-driven reading and writing of the wire form: a layout names the kind of each field, a
# value is plain python (ints, bools, floats, bytes for strings, lists, and for a record the list
# of its field values in order; an optional's absent value is None, a map is a dict, a variant an
# (index, alternative value) pair). write() gives (binary, compact JSON) through the field-kind
# encoder; read_binary() and read_json() decode an encoding back to the value, refusing anything
# left over, a member out of order or a value of another kind.
import json
import random
import struct
from wireform import *

WIDTHS = {'i32': ('<i', 4), 'u32': ('<I', 4), 'i64': ('<q', 8), 'u64': ('<Q', 8)}
RANGES = {'i32': (-2**31, 2**31 - 1), 'u32': (0, 2**32 - 1), 'i64': (-2**63, 2**63 - 1), 'u64': (0, 2**64 - 1)}

def rec(*members): return ('rec', tuple(members))  # members: (name bytes, layout)
def vec(layout): return ('vec', layout)
def opt(layout): return ('opt', layout)
def mapping(key, value): return ('map', (key, value))  # keys are integers; JSON names them in decimal
def variant_of(*alternatives): return ('variant', tuple(alternatives))  # (type name bytes, layout) by index
F32 = 'f32'  # IEEE single; JSON writes it widened to double
TIME = 'time'  # a time point: its signed 64-bit count
CATID = 'catid'  # the catalog id variant: (index, text bytes)
CATID_TYPES = [b'std::monostate', b'std::string', b'vel::domain::model::OfferId'] + [
    b'vel::foundation::NamedStrongType<std::string, vel::domain::model::' + tag +
    b', vel::foundation::Hashable, vel::foundation::Comparable, vel::foundation::Formattable,'
    b' vel::foundation::CerealSerializable>' for tag in (b'ContentIdTag', b'MasterTitleIdTag', b'SlugTag')]

def write(layout, v):
    if layout == 'bool': return boolean(v)
    if layout == 'str': return string(v)
    if layout in WIDTHS: return field(WIDTHS[layout][0][1], v)
    if layout == F32: return float32(v)
    if layout == TIME: return (struct.pack('<q', v), j_obj([(b'time_since_epoch', count(v)[1])]))
    if layout == CATID:
        index, text = v
        alt = (b'', b'{}') if index == 0 else string(text)
        return record([(b'mVariant', variant(index, CATID_TYPES[index], alt))])
    kind, inner = layout
    if kind == 'vec': return vector_of([write(inner, x) for x in v])
    if kind == 'opt': return optional(None if v is None else write(inner, v))
    if kind == 'map':
        key, value = inner
        return map_of([(write(key, k)[0], str(k).encode(), *write(value, x)) for k, x in v.items()])
    if kind == 'variant':
        index, alt = v
        name, sub = inner[index]
        return variant(index, name, write(sub, alt))
    return record([(name, write(sub, x)) for (name, sub), x in zip(inner, v)])

class Reader:
    def __init__(self, data): self.data, self.pos = data, 0
    def take(self, n):
        if self.pos + n > len(self.data): raise ValueError('short input')
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

def _read(layout, r):
    if layout == 'bool':
        b = r.take(1)[0]
        if b > 1: raise ValueError('bool byte %d' % b)
        return b == 1
    if layout == 'str': return r.take(struct.unpack('<Q', r.take(8))[0])
    if layout in WIDTHS:
        fmt, n = WIDTHS[layout]
        return struct.unpack(fmt, r.take(n))[0]
    if layout == F32: return struct.unpack('<f', r.take(4))[0]
    if layout == TIME: return struct.unpack('<q', r.take(8))[0]
    if layout == CATID:
        index = struct.unpack('<i', r.take(4))[0]
        return (index, b'' if index == 0 else _read('str', r))
    kind, inner = layout
    if kind == 'vec': return [_read(inner, r) for _ in range(struct.unpack('<Q', r.take(8))[0])]
    if kind == 'opt':
        flag = r.take(1)[0]
        if flag > 1: raise ValueError('optional flag %d' % flag)
        return None if flag == 1 else _read(inner, r)
    if kind == 'map':
        key, value = inner
        out = {}
        for _ in range(struct.unpack('<Q', r.take(8))[0]):
            k = _read(key, r)
            if k in out: raise ValueError('key %r twice' % k)
            out[k] = _read(value, r)
        return out
    if kind == 'variant':
        index = struct.unpack('<i', r.take(4))[0]
        if not 0 <= index < len(inner): raise ValueError('variant index %d' % index)
        return (index, _read(inner[index][1], r))
    return [_read(sub, r) for _, sub in inner]

def read_binary(layout, data):
    r = Reader(data)
    v = _read(layout, r)
    if r.pos != len(data): raise ValueError('%d bytes left over' % (len(data) - r.pos))
    return v

def _members(obj, names):
    if not (isinstance(obj, tuple) and obj[0] == 'object'): raise ValueError('not an object')
    got = [k.encode() for k, _ in obj[1]]
    if got != names: raise ValueError('members %r, expected %r' % (got, names))
    return [v for _, v in obj[1]]

class Fraction(str): pass  # a JSON number written with a fraction or an exponent

def _from_json(layout, o):
    if layout == F32:
        if not isinstance(o, Fraction): raise ValueError('not written as a fraction: %r' % (o,))
        return struct.unpack('<f', struct.pack('<f', float(o)))[0]
    if layout == 'bool':
        if not isinstance(o, bool): raise ValueError('not a bool')
        return o
    if layout == 'str':
        if not isinstance(o, str): raise ValueError('not a string')
        return o.encode('utf-8', 'surrogateescape')
    if layout in WIDTHS or layout == TIME:
        if layout == TIME: o = _members(_members(o, [b'time_since_epoch'])[0], [b'count'])[0]
        lo, hi = RANGES['i64' if layout == TIME else layout]
        if isinstance(o, bool) or not isinstance(o, int) or not lo <= o <= hi: raise ValueError('not in range')
        return o
    if layout == CATID:
        index, kind, data = _members(_members(o, [b'mVariant'])[0], [b'index', b'type', b'data'])
        if kind.encode() != CATID_TYPES[index]: raise ValueError('type name %s' % kind)
        if index == 0:
            _members(data, [])
            return (0, b'')
        return (index, _from_json('str', data))
    kind, inner = layout
    if kind == 'vec':
        if not isinstance(o, list): raise ValueError('not an array')
        return [_from_json(inner, x) for x in o]
    if kind == 'opt': return None if o is None else _from_json(inner, o)
    if kind == 'map':
        key, value = inner
        if not (isinstance(o, tuple) and o[0] == 'object'): raise ValueError('not an object')
        out = {}
        for name, x in o[1]:
            k = int(name)
            if str(k) != name or k in out: raise ValueError('key %r' % name)
            out[_from_json(key, k)] = _from_json(value, x)
        return out
    if kind == 'variant':
        index, name, data = _members(o, [b'index', b'type', b'data'])
        index = _from_json('i32', index)
        if not 0 <= index < len(inner): raise ValueError('variant index %d' % index)
        if name.encode() != inner[index][0]: raise ValueError('type name %s' % name)
        return (index, _from_json(inner[index][1], data))
    return [_from_json(sub, x) for (_, sub), x in zip(inner, _members(o, [n for n, _ in inner]))]

def read_json(layout, text):
    o = json.loads(text, object_pairs_hook=lambda pairs: ('object', pairs),
                   parse_float=Fraction)
    return _from_json(layout, o)

def extremes(layout, rng):  # a random value of the layout, integers at their extremes as often as not
    if layout == 'bool': return rng.random() < 0.5
    if layout == 'str': return bytes(rng.choice(b'ab"\\\n/\x01z') for _ in range(rng.randrange(4)))
    if layout in WIDTHS or layout == TIME:
        lo, hi = RANGES['i64' if layout == TIME else layout]
        return rng.choice([lo, hi, 0, rng.randint(lo, hi)])
    if layout == CATID:
        index = rng.randrange(6)
        return (index, b'' if index == 0 else extremes('str', rng))
    kind, inner = layout
    if kind == 'vec': return [extremes(inner, rng) for _ in range(rng.randrange(3))]
    return [extremes(sub, rng) for _, sub in inner]

def emit_rows(rows):  # [(name, layout, value)]: "name binary-hex json-hex" each
    for name, layout, v in rows:
        b, j = write(layout, v)
        print(name, b.hex() or '-', j.hex())

def check_rows(rows, lines):  # lines "name binary-hex json-hex" of the other side: prints what differs
    table = {name: (layout, v) for name, layout, v in rows}
    for line in lines:
        name, b, j = line.split()
        layout, v = table[name]
        for form, reader, data in (('binary', read_binary, bytes.fromhex('' if b == '-' else b)),
                                   ('json', read_json, bytes.fromhex(j))):
            try:
                got = reader(layout, data)
                if got != v: print(name, form, 'reads', got)
            except Exception as e:
                print(name, form, 'fails:', e)
