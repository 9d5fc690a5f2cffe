# The layouts of the window and interaction messages and the rows the tests pack on both sides.
from wirelayout import *

OFFER_KEY = [('offerId', 's'), ('externalType', 'i')]
INTERACTING = [('engagementLevel', 'i')]
SPLASH_PROGRESS = [('offerKey', OFFER_KEY), ('statusText', 's'), ('progress', 'f')]
HIDE = [('hideIfOriginallyMinimized', '?')]
MESSAGE_BOX = [('text', 's'), ('caption', 's'), ('buttonText', 's')]

def progress(offer, kind, status, value):
    return (SPLASH_PROGRESS, {'offerKey': {'offerId': offer, 'externalType': kind}, 'statusText': status,
                              'progress': value})
def box(text, caption, button): return (MESSAGE_BOX, {'text': text, 'caption': caption, 'buttonText': button})

ROWS = {
    'UserInteracting': (INTERACTING, {'engagementLevel': 0}),
    'UserInteracting.extremes': (INTERACTING, {'engagementLevel': -2147483648}),
    'UserInteracting.top': (INTERACTING, {'engagementLevel': 2147483647}),
    'GameLaunchSplashProgress': progress(b'', 0, b'', -1.0),
    'GameLaunchSplashProgress.running': progress(b'Origin.OFR.50.0001234', -7, 'Lancement \u00e9 "jeu"\n'.encode(), 0.5),
    'GameLaunchSplashProgress.fraction': progress(b'OFR', 2147483647, b'\x01\\', f32(0.1)),
    'HideMainWindow': (HIDE, {'hideIfOriginallyMinimized': False}),
    'HideMainWindow.set': (HIDE, {'hideIfOriginallyMinimized': True}),
    'FocusMainWindow': ([], {}),
    'ShowNativeMessageBox': box(b'', b'', b''),
    'ShowNativeMessageBox.filled': box(b'Disk full\tretry?', '\u65e5\u672c "x"'.encode(), b'OK'),
}
