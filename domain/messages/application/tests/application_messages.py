# The application messages' layouts and the fixed rows the tests build on their side too.
from wirevalues import *

USER = rec((b'authCode', 'str'), (b'idToken', 'str'), (b'userId', 'str'), (b'platformToken', 'str'),
           (b'externalPlatformUserId', 'str'), (b'shouldRefreshSPA', 'bool'))
OFFER_KEY = rec((b'offerId', 'str'), (b'externalType', 'i32'))
REQUEST = rec((b'requestOwner', 'u32'), (b'requestSource', 'i32'), (b'param1', 'i64'), (b'param2', 'str'),
              (b'requestTimestamp', 'u64'), (b'userId', 'str'))
INVITE = rec((b'platformType', 'u32'), (b'payload', 'str'), (b'fromUserId', 'u64'), (b'initial', 'bool'))
ACTION = rec((b'type', 'i32'), (b'userInfo', USER), (b'anyCatalogIds', vec(CATID)), (b'offerKey', OFFER_KEY),
             (b'slug', 'str'), (b'requestData', REQUEST), (b'cmdParams', 'str'), (b'launchHelperArgument', 'str'),
             (b'trackingId', 'str'), (b'externalAppId', 'str'), (b'platformType', 'u32'), (b'cookieToInject', 'str'),
             (b'clientPage', 'str'), (b'gameInvite', INVITE), (b'thirdPartyPresence', 'i32'), (b'protocolUrl', 'str'),
             (b'isLauncherElevated', 'bool'), (b'shutdownAfter', 'bool'), (b'requiresPreservation', 'bool'))
LAUNCH = rec((b'userInfo', USER), (b'offerKey', OFFER_KEY), (b'slug', 'str'), (b'cmdParams', 'str'),
             (b'requestData', REQUEST), (b'launchHelperArgument', 'str'))
POPPED = rec((b'actions', vec(ACTION)))
EMPTY = rec()
def one(name, kind): return rec((name, kind))

DEFAULT_USER = [b''] * 5 + [False]
DEFAULT_REQUEST = [0, 0, 0, b'', 0, b'']
DEFAULT_INVITE = [0, b'', 0, False]
DEFAULT_ACTION = [0, DEFAULT_USER, [], [b'', 0], b'', DEFAULT_REQUEST, b'', b'', b'', b'', 0, b'', b'',
                  DEFAULT_INVITE, 0, b'', False, False, False]
FULL_USER = [b'code-1', b'id.token', b'1000123', b'platform"token', b'steam:765', True]
FULL_REQUEST = [2, 9, -9223372036854775808, b'p2', 18446744073709551615, b'user-1']
FULL_ACTION = [16, FULL_USER, [(0, b''), (1, b'any-1'), (2, b'OFR.9'), (3, b'content-3'), (4, b'MT-4'), (5, b'slug-5')],
               [b'OFR.1', -2147483648], b'slug-a', FULL_REQUEST, b'-cmd', b'helper', b'track-1', b'570', 4294967295,
               b'c=1', b'store', [4294967295, b'lobby', 18446744073709551615, True], 2147483647,
               b'quarn2://game/launch?offerIds=OFR.9', True, False, True]
ODD_ACTION = DEFAULT_ACTION[:]
ODD_ACTION[0], ODD_ACTION[10] = -1, 6

ROWS = [
    ('ExternalAction', ACTION, DEFAULT_ACTION),
    ('ExternalAction.full', ACTION, FULL_ACTION),
    ('ExternalAction.odd', ACTION, ODD_ACTION),
    ('ExternalGameLaunchRequest', LAUNCH, [DEFAULT_USER, [b'', 0], b'', b'', DEFAULT_REQUEST, b'']),
    ('ExternalGameLaunchRequest.full', LAUNCH, [FULL_USER, [b'OFR.1', 2147483647], b'slug-l', b'-x "y"', FULL_REQUEST,
                                                b'link2quarn://x']),
    ('ClearLink2QuarnPendingRequest', one(b'requestCameFromLink2Quarn', 'bool'), [False]),
    ('ClearLink2QuarnPendingRequest.set', one(b'requestCameFromLink2Quarn', 'bool'), [True]),
    ('ClearLink2QuarnPending', EMPTY, []),
    ('ExternalActionQueued', EMPTY, []),
    ('ExternalActionHeldForUpdate', EMPTY, []),
    ('PopExternalActions', EMPTY, []),
    ('PoppedExternalActions', POPPED, [[]]),
    ('PoppedExternalActions.one', POPPED, [[DEFAULT_ACTION]]),
    ('PoppedExternalActions.two', POPPED, [[FULL_ACTION, ODD_ACTION]]),
    ('ShutdownAppSuite', one(b'requestSource', 'i32'), [1]),
    ('ShutdownAppSuite.odd', one(b'requestSource', 'i32'), [-1]),
    ('ShutdownClient', rec((b'option', 'i32'), (b'requestSource', 'str'), (b'postShutdownUri', 'str')), [0, b'', b'']),
    ('ShutdownClient.uri', rec((b'option', 'i32'), (b'requestSource', 'str'), (b'postShutdownUri', 'str')),
     [6, b'updater', b'https://example.test/a?b=1']),
    ('ShutdownBgs', EMPTY, []),
    ('CrashBgs', EMPTY, []),
    ('CheckClientRunning', one(b'rtpLaunchPending', 'bool'), [False]),
    ('CheckClientRunning.rtp', one(b'rtpLaunchPending', 'bool'), [True]),
    ('ClientRunningStatus', one(b'running', 'bool'), [True]),
    ('ClientConnected', EMPTY, []),
    ('ClientDisconnected', EMPTY, []),
    ('IpcClientConnectionChanged', rec((b'clientName', 'str'), (b'isConnected', 'bool')), [b'QuarnDesktop', True]),
    ('IpcClientConnectionChanged.empty', rec((b'clientName', 'str'), (b'isConnected', 'bool')), [b'', False]),
    ('ClientProcessId', one(b'processId', 'u32'), [4294967295]),
    ('ClientPemxPort', one(b'pemxPort', 'u32'), [3216]),
    ('ClientVisibilityChanged', one(b'isVisible', 'bool'), [True]),
    ('UserActivity', one(b'status', 'i32'), [0]),
    ('UserActivity.odd', one(b'status', 'i32'), [-1]),
    ('SimulateNoNetwork', one(b'disableNetwork', 'bool'), [True]),
    ('SimulateNoNetwork.off', one(b'disableNetwork', 'bool'), [False]),
    ('ManualOfflineStatusChanged', rec((b'goOffline', 'bool'), (b'cause', 'i32'), (b'forced', 'bool')), [True, 3, False]),
    ('ManualOfflineStatusChanged.forced', rec((b'goOffline', 'bool'), (b'cause', 'i32'), (b'forced', 'bool')),
     [False, -2147483648, True]),
    ('ChangeComServerStatusRequest', one(b'status', 'u32'), [0]),
    ('ChangeComServerStatusRequest.max', one(b'status', 'u32'), [4294967295]),
    ('TrustedClockUpdated', one(b'trustedTime', TIME), [0]),
    ('TrustedClockUpdated.2024', one(b'trustedTime', TIME), [1704067200000000]),
    ('TrustedClockUpdated.before1970', one(b'trustedTime', TIME), [-1000000]),
    ('GeneralErrorMessage', one(b'errorMsg', 'str'), [b'OfflineCacheFailed']),
    ('GeneralErrorMessage.empty', one(b'errorMsg', 'str'), [b'']),
]

def random_actions(count, seed):
    rng = random.Random(seed)
    rows = [('Random.%d' % i, ACTION, extremes(ACTION, rng)) for i in range(count)]
    # Every catalog-id kind at least once.
    rows.append(('Random.kinds', ACTION, DEFAULT_ACTION[:2] + [[(k, b'k%d' % k if k else b'') for k in range(6)]] +
                 DEFAULT_ACTION[3:]))
    return rows
