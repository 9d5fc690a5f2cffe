# The update messages' layouts over the message core's field encoder, the fixed rows the tests
# build on their side too, and readers of both forms written apart from the encoder: struct
# layouts for the bytes, python's json module for the text.
import datetime
import json
import struct
from wireform import *

# Member kinds: 'i' signed 32-bit, 'q' signed 64-bit, '?' bool, 'f' float, 't' time point of
# microseconds; a list is a nested record.
UPDATE_INFO = [('type', 'i'), ('activationTime', 't'), ('status', 'i'), ('state', 'i'), ('source', 'i')]
LAYOUTS = {
    'UpdateInfo': UPDATE_INFO,
    'InitialUpdateInfo': [('updateInfo', UPDATE_INFO)],
    'CheckUpdateInformation': [('wakeFromIdle', '?')],
    'ClientAutoUpdateValuesUpdated': [('automaticClientUpdatesEnabled', '?')],
    'AcceptUpdate': [],
    'AcceptUpdateCompleted': [],
    'BeginUpdate': [],
    'BeginUpdateCompleted': [('result', 'i')],
    'UpdateStepCompleted': [('step', 'i'), ('status', 'i')],
    'UpdateDownloadProgress': [('bytesReceived', 'q'), ('bytesTotal', 'q')],
    'UpdateStagingProgress': [('percentage', 'f')],
}

def encode(layout, values):
    fields = []
    for (name, kind), value in zip(layout, values):
        if isinstance(kind, list): pair = encode(kind, value)
        elif kind == 't': pair = (count(value)[0], j_obj([(b'time_since_epoch', count(value)[1])]))
        elif kind == '?': pair = boolean(value)
        elif kind == 'f': pair = float32(value)
        else: pair = field(kind, value)
        fields.append((name.encode(), pair))
    return record(fields)

def micros_since_epoch(moment):
    return (moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // datetime.timedelta(microseconds=1)

NEW_YEAR_2024 = micros_since_epoch(datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc))
BEFORE_1970 = micros_since_epoch(datetime.datetime(1969, 7, 20, 20, 17, 40, 250000, tzinfo=datetime.timezone.utc))
INT64_MAX, INT64_MIN, INT32_MAX, INT32_MIN = 2**63 - 1, -2**63, 2**31 - 1, -2**31
NEW_YEAR_INFO = (2, NEW_YEAR_2024, 5, 4, 3)

ROWS = [  # (row name, message, values in member order)
    ('UpdateInfo', 'UpdateInfo', (3, 0, 0, 0, 0)),
    ('UpdateInfo.2024', 'UpdateInfo', NEW_YEAR_INFO),
    ('UpdateInfo.before1970', 'UpdateInfo', (1, BEFORE_1970, 12, 5, 4)),
    ('UpdateInfo.outside', 'UpdateInfo', (-1, INT64_MIN, INT32_MAX, 9, INT32_MIN)),
    ('InitialUpdateInfo', 'InitialUpdateInfo', ((3, 0, 0, 0, 0),)),
    ('InitialUpdateInfo.2024', 'InitialUpdateInfo', (NEW_YEAR_INFO,)),
    ('CheckUpdateInformation', 'CheckUpdateInformation', (False,)),
    ('CheckUpdateInformation.wake', 'CheckUpdateInformation', (True,)),
    ('ClientAutoUpdateValuesUpdated', 'ClientAutoUpdateValuesUpdated', (False,)),
    ('ClientAutoUpdateValuesUpdated.on', 'ClientAutoUpdateValuesUpdated', (True,)),
    ('AcceptUpdate', 'AcceptUpdate', ()),
    ('AcceptUpdateCompleted', 'AcceptUpdateCompleted', ()),
    ('BeginUpdate', 'BeginUpdate', ()),
    ('BeginUpdateCompleted', 'BeginUpdateCompleted', (0,)),
    ('BeginUpdateCompleted.begins', 'BeginUpdateCompleted', (1,)),
    ('BeginUpdateCompleted.refused', 'BeginUpdateCompleted', (-7,)),
    ('UpdateStepCompleted', 'UpdateStepCompleted', (0, 3)),
    ('UpdateStepCompleted.destage', 'UpdateStepCompleted', (3, 10)),
    ('UpdateStepCompleted.outside', 'UpdateStepCompleted', (-1, 13)),
    ('UpdateDownloadProgress', 'UpdateDownloadProgress', (0, 0)),
    ('UpdateDownloadProgress.large', 'UpdateDownloadProgress', (6000000000, 5000000000)),
    ('UpdateDownloadProgress.extremes', 'UpdateDownloadProgress', (INT64_MAX, INT64_MIN)),
    ('UpdateStagingProgress', 'UpdateStagingProgress', (0.0,)),
    ('UpdateStagingProgress.tenth', 'UpdateStagingProgress', (0.1,)),
    ('UpdateStagingProgress.third', 'UpdateStagingProgress', (100 / 3,)),
    ('UpdateStagingProgress.full', 'UpdateStagingProgress', (100.0,)),
]

def emit_rows():  # one line "row binary-hex json-hex" each
    for row, message, values in ROWS:
        b, j = encode(LAYOUTS[message], values)
        print(row, b.hex() or '-', j.hex())

# The readers. Both give the values in member order, floats narrowed as the message holds them.
def binary_format(layout):
    out = ''
    for _, kind in layout:
        out += binary_format(kind) if isinstance(kind, list) else {'t': 'q', '?': 'B'}.get(kind, kind)
    return out

def group(layout, flat):
    out = []
    for _, kind in layout:
        if isinstance(kind, list):
            out.append(group(kind, flat))
        elif kind == '?':
            value = flat.pop(0)
            if value not in (0, 1): raise ValueError('bool byte %d' % value)
            out.append(bool(value))
        elif kind == 'f': out.append(f32(flat.pop(0)))
        else: out.append(flat.pop(0))
    return tuple(out)

def read_binary(layout, data):
    fmt = '<' + binary_format(layout)
    if len(data) != struct.calcsize(fmt): raise ValueError('%d bytes for %s' % (len(data), fmt))
    return group(layout, list(struct.unpack(fmt, data)))

def read_json(layout, text):
    def members(value, names):
        if not isinstance(value, list) or [k for k, _ in value] != names:
            raise ValueError('members %r, wanted %r' % (value, names))
        return [v for _, v in value]
    def read(layout, value):
        out = []
        for (name, kind), v in zip(layout, members(value, [n for n, _ in layout])):
            if isinstance(kind, list): out.append(read(kind, v))
            elif kind == 't':
                inner, = members(v, ['time_since_epoch'])
                n, = members(inner, ['count'])
                if type(n) is not int: raise ValueError('count %r' % n)
                out.append(n)
            elif kind == '?':
                if type(v) is not bool: raise ValueError('%s %r' % (name, v))
                out.append(v)
            elif kind == 'f':
                if type(v) is not float: raise ValueError('%s %r is written as a float' % (name, v))
                out.append(f32(v))
            else:
                if type(v) is not int: raise ValueError('%s %r' % (name, v))
                out.append(v)
        return tuple(out)
    return read(layout, json.loads(text, object_pairs_hook=list))

def narrowed(layout, values):  # the values as the message holds them
    return tuple(narrowed(k, v) if isinstance(k, list) else (f32(v) if k == 'f' else v) for (_, k), v in zip(layout, values))

def check_ours(lines):  # "row binary-hex json-hex" each: prints what differs from the row's values
    rows = {row: (message, values) for row, message, values in ROWS}
    seen = set()
    for line in lines:
        row, binary, text = line.split()
        message, values = rows[row]
        layout, wanted = LAYOUTS[message], narrowed(LAYOUTS[message], values)
        seen.add(row)
        for form, read, payload in (('binary', read_binary, b'' if binary == '-' else bytes.fromhex(binary)),
                                    ('json', read_json, bytes.fromhex(text))):
            try:
                got = read(layout, payload)
            except Exception as error:
                print(row, form, 'unreadable:', error)
                continue
            if got != wanted: print(row, form, got, '!=', wanted)
    for row in sorted(set(rows) - seen): print(row, 'not sent')
