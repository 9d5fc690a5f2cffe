# The download messages' wire form over the model records' tables, and the fixed messages the
# tests build on their side too. Each message is one record of its fields.
from model_wire import *

def progress(offer, slug, step, numerator, denominator, bandwidth):
    return record([(b'offerId', string(offer)), (b'slug', string(slug)), (b'step', i32(step)),
                   (b'numerator', u64(numerator)), (b'denomintator', u64(denominator)),
                   (b'bandwidthBps', float32(bandwidth))])
def download_states(entries): return record([(b'downloadStateUpdates', vector_of([download_state(o, s) for o, s in entries]))])
def insert_disk(offer, slug, disk): return record([(b'offerId', string(offer)), (b'slug', string(slug)), (b'diskNo', u32(disk))])

MESSAGES = [
    ('ModifyContentProgress', progress(b'OFR.1', b'slug-d', 14, 5000000000, 18446744073709551615, 1234567.875)),
    ('ModifyContentProgress.fraction', progress(b'', b'', 25, 0, 1, 0.1)),
    ('ModifyContentProgress.default', progress(b'', b'', 0, 0, 0, 0.0)),
    ('ClientDownloadStateUpdate', download_states([(b'OFR.1', 3), (b'OFR.2', 4), (b'', -1)])),
    ('ClientDownloadStateUpdate.empty', download_states([])),
    ('InsertDisk', insert_disk(b'OFR.1', b'slug-d', 4294967295)),
    ('InsertDisk.default', insert_disk(b'', b'', 0)),
]
