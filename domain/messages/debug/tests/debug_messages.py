# The layouts of the debug messages and the rows the tests pack on both sides.
from wirelayout import *

RELOAD = [('offerIds', ('list', 's'))]
PROFILER = [('setActive', '?')]
ASSERT = [('message', 's')]

ROWS = {
    'ReloadOverridesCfg': (RELOAD, {'offerIds': []}),
    'ReloadOverridesCfg.offers': (RELOAD, {'offerIds': [b'a', b'', b'Origin.OFR.50.0001234', '\u00e9'.encode()]}),
    'ProfilerControlRequest': (PROFILER, {'setActive': False}),
    'ProfilerControlRequest.on': (PROFILER, {'setActive': True}),
    'TriggerAssert': (ASSERT, {'message': b''}),
    'TriggerAssert.text': (ASSERT, {'message': b'assert "x" \\ \x00 \x1f end'}),
}
