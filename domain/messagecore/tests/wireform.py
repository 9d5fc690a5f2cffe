# The wire form written apart from the archives: each helper gives a pair of
# (binary bytes, compact JSON bytes) for one field kind. Tests import it and
# print the encodings of their fixed records.
import struct
def b_str(s): return struct.pack('<Q', len(s)) + s
def j_str(s):
    esc = {0x22: b'\\"', 0x5c: b'\\\\', 0x08: b'\\b', 0x09: b'\\t', 0x0a: b'\\n', 0x0c: b'\\f', 0x0d: b'\\r'}
    out = bytearray(b'"')
    for c in s:
        if c in esc: out += esc[c]
        elif c < 0x20: out += b'\\u00%02X' % c
        else: out.append(c)
    return bytes(out + b'"')
def j_num(v): return (repr(v) if isinstance(v, float) else str(v)).encode()
def j_obj(members): return b'{' + b','.join(j_str(k) + b':' + v for k, v in members) + b'}'
def j_arr(items): return b'[' + b','.join(items) + b']'
def f32(v): return struct.unpack('<f', struct.pack('<f', v))[0]
def field(fmt, v): return (struct.pack('<' + fmt, v), j_num(v))
def variant(index, type_name, alt): return (struct.pack('<i', index) + alt[0], j_obj([(b'index', j_num(index)), (b'type', j_str(type_name)), (b'data', alt[1])]))
def count(c): return (struct.pack('<q', c), j_obj([(b'count', j_num(c))]))
def pointer(pid, value=None):
    members = [(b'id', j_num(pid))] + ([(b'data', value[1])] if value else [])
    return (struct.pack('<I', pid) + (value[0] if value else b''), j_obj([(b'ptr_wrapper', j_obj(members))]))
def key_text(s): return j_str(s)[1:-1]
def map_of(entries):  # (key bytes, key text, value binary, value json)
    return (struct.pack('<Q', len(entries)) + b''.join(k + v for k, _, v, _ in entries), j_obj([(t, vj) for _, t, _, vj in entries]))
def record(fields):  # [(key, (binary, json))]: the fields inline, or one object
    return (b''.join(b for _, (b, _) in fields), j_obj([(k, j) for k, (_, j) in fields]))
def vector_of(items):  # [(binary, json)]
    return (struct.pack('<Q', len(items)) + b''.join(b for b, _ in items), j_arr([j for _, j in items]))
def optional(value=None):  # absent: None
    return (b'\x01', b'null') if value is None else (b'\x00' + value[0], value[1])
def string(s): return (b_str(s), j_str(s))
def boolean(v): return (b'\x01' if v else b'\x00', b'true' if v else b'false')
def float32(v): return (struct.pack('<f', v), j_num(f32(v)))
def emit(pair): print(pair[0].hex()); print(pair[1].hex())
