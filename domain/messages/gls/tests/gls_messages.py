# The game-launch messages' layouts, written apart from the archives: one list of (key, kind,
# default) per record drives the encoder (over the shared field-kind helpers) and a reader of
# both forms. Kinds: 's' text, '?' bool, 'f' float, struct letters for integers, or a nested
# layout.
import json
import struct
from wireform import *

def layout(*fields): return [f if len(f) == 3 else (f[0], f[1], None) for f in fields]

OFFER_KEY = layout(('offerId', 's'), ('externalType', 'i'))
REQUEST_DATA = layout(('requestOwner', 'I'), ('requestSource', 'i'), ('param1', 'q'), ('param2', 's'),
                      ('requestTimestamp', 'Q'), ('userId', 's'))
RUN_STATUS = layout(('masterTitleId', 's'), ('offerKey', OFFER_KEY), ('slug', 's'), ('state', 'i', 1),
                    ('errorCode', 'i'), ('processHandle', 'Q'), ('processId', 'I'), ('threadId', 'I'),
                    ('exitCode', 'i'), ('runElevated', '?'), ('requestSource', 'i'), ('rtssInjectedInLauncher', '?'),
                    ('launchErrorTelemetrySent', 'i'), ('extraContext', 's'))
LAUNCH_GAME_INFO = layout(
    ('userId', 'Q'), *[(k, 's') for k in ('quarnId', 'userSessionId', 'gameSessionId', 'accessToken', 'accessTokenJWS',
                                          'authCode', 'masterTitleId', 'multiplayerId', 'executable',
                                          'proxiedExecutable', 'commandLineArgs', 'workingDirectory',
                                          'installDirectory', 'rtpCode', 'contentId')],
    ('offerKey', OFFER_KEY),
    *[(k, 's') for k in ('gameLocale', 'environment', 'steamAppId', 'externalSource', 'launchOwner',
                         'titleLaunchSource', 'titleLaunchRedirect', 'presenceSessionId', 'gameLauncherUrl',
                         'gameLauncherUrlClientId', 'itemSubTypeStr')],
    *[(k, '?') for k in ('managedExternally', 'runElevated', 'playGameInOfflineMode', 'requireAllowVms',
                         'monitorTermination')],
    ('isZelEnabled', '?', True), ('isZelApiEnabled', '?'), ('zelInjectionRequired', '?'),
    ('isCloudSaveSupported', '?'), ('saveFileCriteria', 's'), ('zelLogDirPath', 's'), ('zelCacheDirPath', 's'),
    ('pemxPort', 'I', 3216), ('externalLauncherIpcPort', 'I'), ('slug', 's'), ('requestData', REQUEST_DATA),
    ('softwareId', 's'), ('requestTimestamp', 'Q'), ('thirdPartyPresence', 'i'), ('isLauncherElevated', '?'),
    ('launcherCommandLine', 's'))
assert len(LAUNCH_GAME_INFO) == 49

def carrier(): return layout(('gameRunStatus', RUN_STATUS))

LAYOUTS = {
    'GameRunStatus': RUN_STATUS,
    'GameStartedSuspendedNotification': carrier(), 'GameResumedNotification': carrier(),
    'ExternalLauncherResult': carrier(), 'GepGameRunStatus': carrier(),
    'GepGameStartedSuspendedNotification': carrier(), 'GepGameResumedNotification': carrier(),
    'ResumeGameRequest': layout(('isZelEnabled', '?', True)),
    'LaunchGameInfo': LAUNCH_GAME_INFO,
    'ElevatedLaunchInfoRequest': layout(('gepPort', 'I')),
    'ElevatedLaunchInfo': layout(('contentId', 's'), ('offerKey', OFFER_KEY), ('masterTitleId', 's'),
                                 ('execPath', 's'), ('cmdArgs', 's'), ('token', 'Q'), ('zelInjectionRequired', '?')),
    'ElevatedGameLaunchToken': layout(('masterTitleId', 's'), ('token', 'Q'), ('errorCode', 'i')),
    'GepReady': layout(('masterTitleId', 's'), ('token', 'Q'), ('port', 'I'), ('errorCode', 'i')),
    'RequestElevatedGameLaunch': layout(('masterTitleId', 's'), ('offerKey', OFFER_KEY), ('cmdParams', 's')),
    'RequestExternalLauncherElevatedRelaunch': layout(('commandLine', 's'), ('requestSource', 'i')),
    'GepLaunchGameRequest': layout(('launchGameInfo', LAUNCH_GAME_INFO), ('steamProxyIpcPort', 'I'),
                                   ('egsProxyIpcPort', 'I')),
    'GepResumeGameRequest': layout(('token', 'Q')),
    'GepLaunchGameResponse': layout(('masterTitleId', 's'), ('errorCode', 'i'), ('token', 'Q')),
    'GameLaunchProgressUpdate': layout(('statusText', 's'), ('progress', 'f')),
    'GameLaunchPending': layout(('launchHelperArgument', 's'), ('requestData', REQUEST_DATA)),
    'GameLaunchPreparing': layout(('info', LAUNCH_GAME_INFO)),
}

def values(lay, **given):  # a record's values: its defaults, then the given ones
    out = {}
    for key, kind, default in lay:
        if isinstance(kind, list): out[key] = given.get(key) or values(kind)
        elif key in given: out[key] = given[key]
        elif default is not None: out[key] = default
        else: out[key] = b'' if kind == 's' else False if kind == '?' else 0.0 if kind == 'f' else 0
    return out

def encode(lay, vals):
    fields = []
    for key, kind, _ in lay:
        v = vals[key]
        pair = (encode(kind, v) if isinstance(kind, list) else string(v) if kind == 's' else boolean(v)
                if kind == '?' else float32(v) if kind == 'f' else field(kind, v))
        fields.append((key.encode(), pair))
    return record(fields)

def decode_binary(lay, data, pos=0):  # (values, position after the record)
    out = {}
    for key, kind, _ in lay:
        if isinstance(kind, list):
            out[key], pos = decode_binary(kind, data, pos)
        elif kind == 's':
            (n,) = struct.unpack_from('<Q', data, pos)
            if pos + 8 + n > len(data): raise ValueError('short text')
            out[key], pos = data[pos + 8:pos + 8 + n], pos + 8 + n
        elif kind == '?':
            if data[pos] > 1: raise ValueError('bool byte %d' % data[pos])
            out[key], pos = data[pos] == 1, pos + 1
        else:
            letter = 'f' if kind == 'f' else kind
            (out[key],) = struct.unpack_from('<' + letter, data, pos)
            pos += struct.calcsize(letter)
    return out, pos

def decode_json(lay, members):  # members: list of pairs, in document order
    if [k for k, _ in members] != [key for key, _, _ in lay]: raise ValueError('keys %r' % [k for k, _ in members])
    out = {}
    for (key, kind, _), (_, v) in zip(lay, members):
        if isinstance(kind, list): out[key] = decode_json(kind, v)
        elif kind == 's': out[key] = v.encode('utf-8', 'surrogateescape')
        elif kind == '?':
            if not isinstance(v, bool): raise ValueError(key)
            out[key] = v
        elif kind == 'f': out[key] = f32(float(v))
        else:
            if isinstance(v, bool) or not isinstance(v, int): raise ValueError(key)
            struct.pack('<' + kind, v)  # in range
            out[key] = v
    return out

# The fixed rows; the tests build the same records.
OFFER = values(OFFER_KEY, offerId=b'OFR.1', externalType=-3)
REQUEST = values(REQUEST_DATA, requestOwner=7, requestSource=-2, param1=-9223372036854775808, param2=b'p2',
                 requestTimestamp=1700000000123, userId=b'user-1')
STATUS = values(RUN_STATUS, masterTitleId=b'MT-1', offerKey=OFFER, slug=b'game-slug', state=2, errorCode=-7,
                processHandle=18446744073709551615, processId=4294967295, threadId=77, exitCode=-1, runElevated=True,
                requestSource=9, rtssInjectedInLauncher=True, launchErrorTelemetrySent=1,
                extraContext=b'ctx "q"\n\xc3\xa9')

def full_launch_info():
    v = values(LAUNCH_GAME_INFO)
    for i, (key, kind, _) in enumerate(LAUNCH_GAME_INFO):
        if kind == 's': v[key] = ('%s-%d' % (key, i)).encode()
    v.update(userId=18446744073709551615, accessToken=b'eyJ.token"x', authCode=b'auth-code-secret', offerKey=OFFER,
             managedExternally=True, playGameInOfflineMode=True, monitorTermination=True, isZelEnabled=False,
             zelInjectionRequired=True, pemxPort=4294967295, externalLauncherIpcPort=1, requestData=REQUEST,
             requestTimestamp=1700000000, thirdPartyPresence=-1, isLauncherElevated=True)
    return v

LAUNCH = full_launch_info()
L = LAYOUTS
ROWS = [
    ('GameRunStatus.default', values(L['GameRunStatus'])),
    ('GameRunStatus', STATUS),
    *[(n, values(L[n], gameRunStatus=STATUS)) for n in (
        'GameStartedSuspendedNotification', 'GameResumedNotification', 'ExternalLauncherResult', 'GepGameRunStatus',
        'GepGameStartedSuspendedNotification', 'GepGameResumedNotification')],
    ('ResumeGameRequest.default', values(L['ResumeGameRequest'])),
    ('ResumeGameRequest', values(L['ResumeGameRequest'], isZelEnabled=False)),
    ('LaunchGameInfo.default', values(L['LaunchGameInfo'])),
    ('LaunchGameInfo', LAUNCH),
    ('ElevatedLaunchInfoRequest', values(L['ElevatedLaunchInfoRequest'], gepPort=4294967295)),
    ('ElevatedLaunchInfo', values(L['ElevatedLaunchInfo'], contentId=b'content-1', offerKey=OFFER,
                                  masterTitleId=b'MT-1', execPath=b'/opt/G/game', cmdArgs=b'-x "y"',
                                  token=18446744073709551615, zelInjectionRequired=True)),
    ('ElevatedGameLaunchToken', values(L['ElevatedGameLaunchToken'], masterTitleId=b'abc', errorCode=16)),
    ('ElevatedGameLaunchToken.full', values(L['ElevatedGameLaunchToken'], masterTitleId=b'MT-2',
                                            token=9007199254740993, errorCode=-2147483648)),
    ('GepReady', values(L['GepReady'], masterTitleId=b'MT-1', token=12345678901234567890, port=65535, errorCode=21)),
    ('RequestElevatedGameLaunch', values(L['RequestElevatedGameLaunch'], masterTitleId=b'MT-1', offerKey=OFFER,
                                         cmdParams=b'-windowed \\ "q"')),
    ('RequestExternalLauncherElevatedRelaunch', values(L['RequestExternalLauncherElevatedRelaunch'],
                                                       commandLine=b'--relaunch "a b"', requestSource=-1)),
    ('GepLaunchGameRequest.default', values(L['GepLaunchGameRequest'])),
    ('GepLaunchGameRequest', values(L['GepLaunchGameRequest'], launchGameInfo=LAUNCH, steamProxyIpcPort=4294967295,
                                    egsProxyIpcPort=2)),
    ('GepResumeGameRequest', values(L['GepResumeGameRequest'], token=18446744073709551615)),
    ('GepLaunchGameResponse.default', values(L['GepLaunchGameResponse'])),
    ('GepLaunchGameResponse', values(L['GepLaunchGameResponse'], masterTitleId=b'MT-1', errorCode=-1,
                                     token=18446744073709551615)),
    ('GameLaunchProgressUpdate', values(L['GameLaunchProgressUpdate'], progress=0.5)),
    ('GameLaunchProgressUpdate.text', values(L['GameLaunchProgressUpdate'], statusText=b'Loading \xc3\xa9',
                                             progress=f32(0.1))),
    ('GameLaunchPending', values(L['GameLaunchPending'], launchHelperArgument=b'helper-arg', requestData=REQUEST)),
    ('GameLaunchPreparing', values(L['GameLaunchPreparing'], info=LAUNCH)),
]

def layout_of(name): return LAYOUTS[name.split('.')[0]]

def emit_rows():  # one line "name binary-hex json-hex" each
    for name, vals in ROWS:
        b, j = encode(layout_of(name), vals)
        print(name, b.hex() or '-', j.hex())

def check_ours(lines):  # "name binary-hex json-hex" of the C++ packing: prints what the readers refuse
    rows = dict(ROWS)
    for line in lines:
        name, b, j = line.split()
        lay, want = layout_of(name), rows[name]
        data = bytes.fromhex(b) if b != '-' else b''
        try:
            got, end = decode_binary(lay, data)
            if end != len(data): print(name, 'binary: %d bytes left' % (len(data) - end))
            elif got != want: print(name, 'binary values differ')
            doc = json.loads(bytes.fromhex(j), object_pairs_hook=list)
            if decode_json(lay, doc) != want: print(name, 'json values differ')
        except Exception as e:
            print(name, 'refused:', repr(e))
