# The download messages' wire form over the model records' tables, and the fixed messages the
# tests build on their side too. Each message is one record of its fields.
from model_wire import *
import wirevalues as wv

def progress(offer, slug, step, numerator, denominator, bandwidth):
    return record([(b'offerId', string(offer)), (b'slug', string(slug)), (b'step', i32(step)),
                   (b'numerator', u64(numerator)), (b'denomintator', u64(denominator)),
                   (b'bandwidthBps', float32(bandwidth))])
def download_states(entries): return record([(b'downloadStateUpdates', vector_of([download_state(o, s) for o, s in entries]))])
def state_updates(entries):
    return record([(b'downloadStateupdates', vector_of([record([(b'offerId', string(o)), (b'slug', string(s)), (b'state', i32(n)),
                                                                (b'startTime', time_point(t))]) for o, s, n, t in entries]))])
def insert_disk(offer, slug, disk): return record([(b'offerId', string(offer)), (b'slug', string(slug)), (b'diskNo', u32(disk))])

STATE_UPDATES = [(b'OFR.1', b'slug-d', 3, 0), (b'', b'', 4, -1), (b'OFR.3', b'x', -2147483648, 9223372036854775807)]

MESSAGES = [
    ('ModifyContentProgress', progress(b'OFR.1', b'slug-d', 14, 5000000000, 18446744073709551615, 1234567.875)),
    ('ModifyContentProgress.fraction', progress(b'', b'', 25, 0, 1, 0.1)),
    ('ModifyContentProgress.default', progress(b'', b'', 0, 0, 0, 0.0)),
    ('ClientDownloadStateUpdate', download_states([(b'OFR.1', 3), (b'OFR.2', 4), (b'', -1)])),
    ('ClientDownloadStateUpdate.empty', download_states([])),
    ('DownloadStateUpdate', state_updates(STATE_UPDATES)),
    ('DownloadStateUpdate.empty', state_updates([])),
    ('InsertDisk', insert_disk(b'OFR.1', b'slug-d', 4294967295)),
    ('InsertDisk.default', insert_disk(b'', b'', 0)),
]

# The same messages by layout, for the reader of what C++ packed.
STATE_UPDATE = wv.rec((b'offerId', 'str'), (b'slug', 'str'), (b'state', 'i32'), (b'startTime', wv.TIME))
ROWS = [
    ('DownloadStateUpdate', wv.rec((b'downloadStateupdates', wv.vec(STATE_UPDATE))), [[list(e) for e in STATE_UPDATES]]),
    ('DownloadStateUpdate.empty', wv.rec((b'downloadStateupdates', wv.vec(STATE_UPDATE))), [[]]),
]
