# The platform-integration messages' field tables over the shared field-kind encoder, a strict
# reader of both forms driven by the same tables, and random rows for the other direction.
import json
import random
import struct
import sys
from wireform import *

RECORDS = {
    'AchievementData': [('progress', 'u32'), ('achievementId', 'str'), ('totalPointsRequired', 'u32'),
                        ('awardCount', 'u32')],
    'EpicAccessToken': [('value', 'str'), ('expiresAt', 'time')],
    'PlatformFriend': [('titleId', 'str'), ('userId', 'u64'), ('state', 'u32'), ('name', 'str'),
                       ('displayName', 'str'), ('presenceStatus', 'u32'), ('presence', 'str'), ('avatar', 'str'),
                       ('playingSameTitleFlag', 'bool')],
    'PlatformBlockedUser': [('userId', 'u64'), ('name', 'str'), ('displayName', 'str')],
}
ACHIEVEMENTS = [('achievements', ('vec', 'AchievementData'))]
INVITE_RESULT = [('invitees', 'vu64'), ('success', 'bool'), ('reqId', 'u64')]
MESSAGES = {
    'GetUserAchievementsRequest': [('offerId', 'str')],
    'GetEgsAchievementsRequest': [('offerId', 'str')],
    'GetXboxAchievementsRequest': [('offerId', 'str')],
    'GetEpicAccessTokenRequest': [],
    'GrantSteamAchievement': [('achievementId', 'str'), ('progress', 'u32')],
    'GrantEgsAchievement': [('achievementId', 'str'), ('progress', 'u32')],
    'GrantXboxAchievement': [('offerId', 'str'), ('achievement', ('rec', 'AchievementData'))],
    'GetUserAchievementsResponse': ACHIEVEMENTS,
    'GetEgsAchievementsResponse': ACHIEVEMENTS,
    'GetXboxAchievementsResponse': [('offerId', 'str')] + ACHIEVEMENTS,
    'GetEpicAccessTokenResponse': [('accessToken', ('rec', 'EpicAccessToken'))],
    'SetSteamLocale': [('locale', 'str')],
    'SteamPurchaseConfirmation': [('orderId', 'u64'), ('isAuthorized', 'bool')],
    'SteamOverlayStateChanged': [('isActive', 'bool')],
    'SteamOverlayToStore': [('appId', 'str'), ('offerId', 'str'), ('isBaseGame', 'bool'), ('flag', 'i32')],
    'DoShowSteamProfileOverlay': [('steamUserId', 'u64')],
    'DoSteamPresenceUpdate': [('richPresence', 'str'), ('sessionId', 'str')],
    'DoSendSteamGameInvite': [('invitees', 'vu64'), ('connectString', 'str'), ('reqId', 'u64')],
    'SteamGameInviteResult': INVITE_RESULT,
    'PlatformFriendsListUpdate': [('platformType', 'u32'), ('friends', ('vec', 'PlatformFriend')), ('isEvent', 'bool')],
    'PlatformBlockListUpdate': [('platformType', 'u32'), ('blockedUsers', ('vec', 'PlatformBlockedUser')),
                                ('isEvent', 'bool')],
    'PlatformUserPersonaUpdate': [('platformType', 'u32'), ('userId', 'u64'), ('displayName', 'str')],
    'DoPlatformFriendsListUpdate': [('platformType', 'u32'), ('isEvent', 'bool')],
    'DoPlatformBlockListUpdate': [('platformType', 'u32')],
    'DoPlatformUserPersonaUpdate': [('platformType', 'u32')],
    'PlatformGameInviteAccepted': [('platformType', 'u32'), ('payload', 'str'), ('fromUserId', 'u64'),
                                   ('initial', 'bool')],
    'PlatformGameInviteResult': INVITE_RESULT + [('permissionGranted', 'bool')],
    'DoPlatformActivityUpdate': [('connectionString', 'str'), ('inviteOnly', 'bool')],
    'DoSendPlatformGameInvite': [('invitees', 'vu64'), ('connectionString', 'str'), ('inviteOnly', 'bool'),
                                 ('reqId', 'u64'), ('deadline', 'time'), ('hasCrossNetworkInvitees', 'bool')],
    'DoCancelPlatformGameInvite': [('reqId', 'u64')],
}
INTS = {'u32': ('I', 0, 2**32 - 1), 'i32': ('i', -2**31, 2**31 - 1), 'u64': ('Q', 0, 2**64 - 1),
        'time': ('q', -2**63, 2**63 - 1)}

# Encoding: a value is an int, a bool, bytes, a list, or a dict of a record's fields.
def encode(kind, v):
    if isinstance(kind, tuple):
        if kind[0] == 'rec': return encode_record(RECORDS[kind[1]], v)
        return vector_of([encode_record(RECORDS[kind[1]], e) for e in v])
    if kind == 'str': return string(v)
    if kind == 'bool': return boolean(v)
    if kind == 'vu64': return vector_of([field('Q', e) for e in v])
    if kind == 'time':
        b, j = count(v)
        return (b, j_obj([(b'time_since_epoch', j)]))
    return field(INTS[kind][0], v)

def encode_record(fields, v): return record([(k.encode(), encode(kind, v[k])) for k, kind in fields])

class Malformed(Exception): pass

class Reader:
    def __init__(self, data): self.data, self.at = data, 0
    def take(self, n):
        if n > len(self.data) - self.at: raise Malformed('short input')
        self.at += n
        return self.data[self.at - n:self.at]
    def unpack(self, fmt): return struct.unpack('<' + fmt, self.take(struct.calcsize('<' + fmt)))[0]

def read_binary(kind, r):
    if isinstance(kind, tuple):
        if kind[0] == 'rec': return read_binary_record(RECORDS[kind[1]], r)
        return [read_binary_record(RECORDS[kind[1]], r) for _ in range(r.unpack('Q'))]
    if kind == 'str': return r.take(r.unpack('Q'))
    if kind == 'bool':
        b = r.unpack('B')
        if b > 1: raise Malformed('bool byte %d' % b)
        return b == 1
    if kind == 'vu64': return [r.unpack('Q') for _ in range(r.unpack('Q'))]
    return r.unpack(INTS[kind][0])

def read_binary_record(fields, r): return {k: read_binary(kind, r) for k, kind in fields}

def read_json(kind, v):
    if isinstance(kind, tuple):
        if kind[0] == 'rec': return read_json_record(RECORDS[kind[1]], v)
        if not isinstance(v, list): raise Malformed('not an array')
        return [read_json_record(RECORDS[kind[1]], e) for e in v]
    if kind == 'str':
        if not isinstance(v, str): raise Malformed('not a string')
        return v.encode('utf-8')
    if kind == 'bool':
        if not isinstance(v, bool): raise Malformed('not a bool')
        return v
    if kind == 'vu64':
        if not isinstance(v, list): raise Malformed('not an array')
        return [read_json('u64', e) for e in v]
    if kind == 'time':
        v = read_members(v, ['time_since_epoch'])[0]
        v = read_members(v, ['count'])[0]
    if isinstance(v, bool) or not isinstance(v, int): raise Malformed('not an integer')
    _, low, high = INTS[kind]
    if not low <= v <= high: raise Malformed('out of range')
    return v

def read_members(pairs, keys):  # an object holding exactly these keys, in this order
    if not isinstance(pairs, list) or [k for k, _ in pairs] != keys: raise Malformed('keys %r' % (pairs,))
    return [v for _, v in pairs]

def read_json_record(fields, pairs):
    values = read_members(pairs, [k for k, _ in fields])
    return {k: read_json(kind, v) for (k, kind), v in zip(fields, values)}

def decode(name, binary, text):
    fields = MESSAGES[name]
    r = Reader(binary)
    from_binary = read_binary_record(fields, r)
    if r.at != len(binary): raise Malformed('%d bytes left' % (len(binary) - r.at))
    from_json = read_json_record(fields, json.loads(text, object_pairs_hook=list))
    if from_binary != from_json: raise Malformed('forms differ: %r %r' % (from_binary, from_json))
    return from_binary

def check_rows(lines):
    # Each line: name, binary hex ("-" for none), JSON hex. Prints the rows this reader refuses.
    for line in lines:
        name, binary, text = line.split()
        binary = b'' if binary == '-' else bytes.fromhex(binary)
        text = bytes.fromhex(text)
        try:
            value = decode(name, binary, text)
            if encode_record(MESSAGES[name], value) != (binary, text): raise Malformed('re-encoding differs')
        except (Malformed, ValueError) as e:
            print(name, e)

# Random rows: extremes of each width, empty, long and nested lists, ASCII texts with escapes.
TEXT = ''.join(chr(c) for c in range(0x20, 0x7f)) + '\n\t\x00\x01\x1f"\\'
def random_value(rng, kind):
    if isinstance(kind, tuple):
        if kind[0] == 'rec': return random_record(rng, RECORDS[kind[1]])
        return [random_record(rng, RECORDS[kind[1]]) for _ in range(rng.choice([0, 1, 3, 12]))]
    if kind == 'str':
        length = rng.choice([0, 1, 7, 40, 300])
        return ''.join(rng.choice(TEXT) for _ in range(length)).encode()
    if kind == 'bool': return rng.random() < 0.5
    if kind == 'vu64': return [random_value(rng, 'u64') for _ in range(rng.choice([0, 1, 2, 50]))]
    _, low, high = INTS[kind]
    return rng.choice([low, high, 0, -1 if low < 0 else 1, rng.randint(low, high)])

def random_record(rng, fields): return {k: random_value(rng, kind) for k, kind in fields}

def emit_random(rows_per_message, seed):
    rng = random.Random(seed)
    for name in sorted(MESSAGES):
        for _ in range(rows_per_message):
            b, j = encode_record(MESSAGES[name], random_record(rng, MESSAGES[name]))
            print(name, b.hex() or '-', j.hex())
