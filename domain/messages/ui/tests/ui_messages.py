# The layouts of the UI messages and the rows the tests pack on both sides.
from wirelayout import *

SPLASH = [('reason', 'I'), ('type', 'I'), ('antiCheatProcessId', 'I')]
ARTWORK = [('keyArtPath', 's'), ('logoPath', 's')]
DIALOG = [('dialogId', 'Q'), ('errorCode', 'i'), ('title', 's'), ('body', 's'), ('buttons', ('list', 's'))]
SHOWING = [('dialogId', 'Q')]
PRESSED = [('dialogId', 'Q'), ('buttonIndex', 'I')]
ACKNOWLEDGED = [('action', 'i')]
NAV_REQUEST = [('requestId', 'Q'), ('destination', 'i')]
NAV_RESPONSE = [('requestId', 'Q')]
ERROR_DIALOG = [('errorCode', 'i'), ('additionalContexts', ('ptr', 'kvps'))]
FIRST = 0x80000001

def splash(reason, kind, pid): return (SPLASH, {'reason': reason, 'type': kind, 'antiCheatProcessId': pid})
def dialog(i, code, title, body, buttons):
    return (DIALOG, {'dialogId': i, 'errorCode': code, 'title': title, 'body': body, 'buttons': buttons})
def error_dialog(code, context): return (ERROR_DIALOG, {'errorCode': code, 'additionalContexts': context})

ROWS = {
    'ChangeSplashVisibility': splash(0, 0, 0),
    'ChangeSplashVisibility.connectionLost': splash(10, 2, 0),
    'ChangeSplashVisibility.extremes': splash(4294967295, 3, 4294967295),
    'SplashArtworkUpdated': (ARTWORK, {'keyArtPath': '/opt/Quarn/art/k\u00e9y art.png'.encode(), 'logoPath': b''}),
    'ShowSplashErrorDialog': dialog(18446744073709551615, -1, b'Update "failed"', b'Line 1\nLine 2\t\\',
                                    [b'Retry now', b'', b'"Quit"', b' padded ']),
    'ShowSplashErrorDialog.empty': dialog(0, 0, b'', b'', []),
    'SplashErrorDialogShowing': (SHOWING, {'dialogId': 7}),
    'SplashErrorDialogButtonPressed': (PRESSED, {'dialogId': 18446744073709551615, 'buttonIndex': 4294967295}),
    'CheckAuthViewVisibility': ([], {}),
    'FocusMainWindowRequest': ([], {}),
    'StartupUiUserAcknowledged': (ACKNOWLEDGED, {'action': -1}),
    'StartupUiUserAcknowledged.retry': (ACKNOWLEDGED, {'action': 3}),
    'LocalHostSpaNavigationRequest': (NAV_REQUEST, {'requestId': 18446744073709551615, 'destination': -2147483648}),
    'LocalHostSpaNavigationResponse': (NAV_RESPONSE, {'requestId': 0}),
    'ShowErrorDialog': error_dialog(108, None),
    'ShowErrorDialog.emptyContext': error_dialog(-110, (FIRST, ({}, []))),
    'ShowErrorDialog.context': error_dialog(110, (FIRST, ({b'stage': b'download', '\u00fcber'.encode(): b'"x"\\', b'': b''},
                                                          [b'first', b'', '\u65e5\u672c'.encode()]))),
}
