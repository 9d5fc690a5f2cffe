# The layouts of the splash requests and the rows the tests pack on both sides.
from wirelayout import *

CHANGE = [('change', [('reason', 'I'), ('type', 'I'), ('antiCheatProcessId', 'I')])]
ARTWORK = [('artwork', [('keyArtPath', 's'), ('logoPath', 's')])]

def change(reason, kind, pid): return (CHANGE, {'change': {'reason': reason, 'type': kind, 'antiCheatProcessId': pid}})
def artwork(key_art, logo): return (ARTWORK, {'artwork': {'keyArtPath': key_art, 'logoPath': logo}})

ROWS = {
    'RequestChangeSplashVisibility': change(0, 0, 0),
    'RequestChangeSplashVisibility.clientUpdate': change(3, 1, 0),
    'RequestChangeSplashVisibility.extremes': change(4294967295, 7, 4294967295),
    'RequestSplashArtworkUpdate': artwork(b'', b''),
    'RequestSplashArtworkUpdate.paths': artwork('/opt/Quarn/art/k\u00e9y art.png'.encode(), b'logo "1"\\.png'),
}
