# The model records' wire form over the shared field-kind encoder, and the fixed instances the
# tests build on their side too. Each encoder gives (binary bytes, compact JSON bytes).
from wireform import *

def i32(v): return field('i', v)
def u32(v): return field('I', v)
def i64(v): return field('q', v)
def u64(v): return field('Q', v)
def strings(items): return vector_of([string(s) for s in items])
def one(pair): return record([(b'v', pair)])  # the tests' holder record of one field "v"

def version(major, minor, build, rev):
    return record([(b'major', i32(major)), (b'minor', i32(minor)), (b'build', i32(build)), (b'rev', i32(rev))])

def registry_path(key, sub): return record([(b'mRegistryKey', string(key)), (b'mSubfolder', string(sub))])

def launcher(exe, args, bits64, elevated, hidden, content):
    return record([(b'exePath', exe), (b'cmdArgs', string(args)), (b'requires64BitOs', boolean(bits64)),
                   (b'executeElevated', boolean(elevated)), (b'hidden', boolean(hidden)), (b'contentId', string(content))])

def install_properties(ver, launchers, locales, from_manifest):
    return record([(b'localManifestVersion', ver), (b'launchers', vector_of(launchers)),
                   (b'supportedLocales', string(locales)), (b'useGameVersionFromManifest', boolean(from_manifest))])

def uninstall_properties(command, parameters):
    return record([(b'uninstallCommand', string(command)), (b'uninstallParameters', string(parameters))])

def install_state(status, previous, modify):
    return record([(b'installStatus', i32(status)), (b'previousInstallStatus', i32(previous)), (b'modifyType', i32(modify))])

def install_info(offer, software, slug, dependents, base, exe, dlc, ver, locale, lip, lup, state, check, exe_check):
    return record([(b'offerId', string(offer)), (b'softwareId', string(software)), (b'baseSlug', string(slug)),
                   (b'dependentSoftwares', strings(dependents)), (b'baseInstallPath', string(base)),
                   (b'executablePath', string(exe)), (b'dlcSubPath', string(dlc)), (b'installedVersion', string(ver)),
                   (b'installedLocale', string(locale)), (b'localInstallProperties', lip),
                   (b'localUninstallProperties', lup), (b'detailedState', state), (b'installCheck', check),
                   (b'executableCheck', exe_check)])

def bundle_info(software, check, path):
    return record([(b'softwareId', string(software)), (b'installCheck', check), (b'bundlePath', string(path))])

def time_point(n): return (count(n)[0], j_obj([(b'time_since_epoch', count(n)[1])]))

def auth_info(authenticated, invisible, token, expires_at, expires_in, system, trusted, token_hash, user, session, age,
              verified, geo, account, online, reme, source, tos):
    return record([(b'authenticated', boolean(authenticated)), (b'isInvisible', boolean(invisible)),
                   (b'accessToken', string(token)), (b'expiresAt', time_point(expires_at)),
                   (b'expiresIn', count(expires_in)), (b'systemClock', time_point(system)),
                   (b'trustedClock', time_point(trusted)), (b'tokenDataHash', u64(token_hash)), (b'userId', string(user)),
                   (b'sessionId', string(session)), (b'ageGroup', i32(age)), (b'ageVerified', boolean(verified)),
                   (b'geoCountry', string(geo)), (b'accountCountry', string(account)),
                   (b'networkOnline', boolean(online)), (b'reMe', i32(reme)), (b'loginSource', u32(source)),
                   (b'needsTosAcceptance', boolean(tos))])

def subscription_info(level, status, end, trial):
    return record([(b'level', i32(level)), (b'status', i32(status)), (b'end', time_point(end)),
                   (b'isTrial', boolean(trial))])

def optional_date(valid, date): return record([(b'valid', boolean(valid)), (b'date', u64(date))])

def build_meta(ver, release, zel, differential, valid, mandatory, version_update):
    return record([(b'version', ver), (b'releaseDate', u64(release)), (b'zelApiEnabled', boolean(zel)),
                   (b'enableDifferentialUpdate', boolean(differential)), (b'valid', boolean(valid)),
                   (b'treatUpdatesAsMandatory', boolean(mandatory)), (b'enableVersionUpdate', boolean(version_update))])

# The catalog definition's fields in wire order: (key, kind) with kind one of the encoders above.
CATALOG_KEYS = [b'supportedLocales', b'packageType', b'itemSubType', b'projectNumber', b'minAge', b'ageGateRequired',
                b'zelBrowserDefaultUrl', b'gameLauncherUrl', b'gameLauncherUrlClientId', b'installerPath', b'gameTitle',
                b'defaultInstallFolder', b'dipManifestRelativePath', b'executePathOverride', b'noOverrideInstallCheck',
                b'executeParameters', b'monitorPlay', b'releaseDate', b'downloadStartDate', b'subscriptionUnlockDate',
                b'useEndDate', b'subscriptionUseEndDate', b'noOverrideLiveMetadata', b'stagedMetadata', b'steamAppId',
                b'epicAppId', b'xboxAppId', b'epicSlug', b'isBaseGame', b'isPDLC', b'isPULC', b'isCloudSaveSupported',
                b'greyMarketControls', b'editionRank', b'saveFileCriteria', b'stagingKeyPath', b'suppressedOfferIds',
                b'unmaskedDisplayName', b'noOverrideDependentSoftwares']

def catalog_definition(values):  # the 39 encoded values in wire order
    assert len(values) == len(CATALOG_KEYS)
    return record(list(zip(CATALOG_KEYS, values)))

def catalog_map(entries):  # [(software id bytes, encoded definition)]
    return map_of([(b_str(k), key_text(k), d[0], d[1]) for k, d in entries])

def offer_key(offer, external): return record([(b'offerId', string(offer)), (b'externalType', i32(external))])

def request_data(owner, source, param1, param2, stamp, user):
    return record([(b'requestOwner', u32(owner)), (b'requestSource', i32(source)), (b'param1', i64(param1)),
                   (b'param2', string(param2)), (b'requestTimestamp', u64(stamp)), (b'userId', string(user))])

def counters(downloaded, starts, pauses, errors):
    return record([(b'bytesDownloaded', u64(downloaded)), (b'startCount', u32(starts)), (b'pauseCount', u32(pauses)),
                   (b'errorCount', u32(errors))])

CLOCK_KEYS = [b'prepareTime', b'downloadPhaseTime', b'finalizeTime', b'transferTime', b'scanTime', b'validateTime',
              b'patchBuildTime', b'patchPlanConversionTime', b'loadingLocalDiffsTime']

def clocks(times, steps):  # nine floats; [(step, seconds)]
    step_map = map_of([(struct.pack('<i', s), str(s).encode(), float32(v)[0], float32(v)[1]) for s, v in steps])
    return record([(k, float32(t)) for k, t in zip(CLOCK_KEYS, times)] + [(b'stepClocks', step_map)])

def metrics(count, clock, throttled):
    return record([(b'counters', count), (b'clocks', clock), (b'isDownloadThrottled', boolean(throttled))])

def install_request(offers, slug, path, language, keep, touchup, trigger, data, itd, location):
    return record([(b'offerIds', strings(offers)), (b'slug', string(slug)), (b'installPath', string(path)),
                   (b'preferredLanguage', string(language)), (b'keepUpToDate', boolean(keep)),
                   (b'touchupArgument', string(touchup)), (b'trigger', string(trigger)), (b'requestData', data),
                   (b'isITD', boolean(itd)), (b'contentLocation', string(location))])

def update_request(offers, slug, auto, skip_dlc, data, trigger):
    return record([(b'offerIds', strings(offers)), (b'slug', string(slug)), (b'autoUpdate', boolean(auto)),
                   (b'skipDlcDiscovery', boolean(skip_dlc)), (b'requestData', data), (b'trigger', string(trigger))])

def repair_request(offer, slug, trigger, data, launch):
    return record([(b'offerId', string(offer)), (b'slug', string(slug)), (b'trigger', string(trigger)),
                   (b'requestData', data), (b'launchWhenDone', boolean(launch))])

def language_request(offer, slug, trigger, data):
    return record([(b'offerId', string(offer)), (b'slug', string(slug)), (b'trigger', string(trigger)),
                   (b'requestData', data)])

REQUEST_TYPES = [b'vel::domain::model::InstallQueueRequest::InvalidContentRequest',
                 b'vel::domain::model::InstallContentRequest', b'vel::domain::model::UpdateContentRequest',
                 b'vel::domain::model::RepairContentRequest', b'vel::domain::model::ChangeLanguageContentRequest']

def queue_request(index, alternative=(b'', b'{}')):
    return record([(b'value', variant(index, REQUEST_TYPES[index], alternative))])

def catalog_data(software, slug, titles, base_slug, base):
    return record([(b'softwareId', string(software)), (b'slug', string(slug)), (b'masterTitleIds', strings(titles)),
                   (b'baseGameSlug', string(base_slug)), (b'isBaseGame', boolean(base))])

def volume(device_id, name, path):
    return record([(b'deviceId', string(device_id)), (b'deviceName', string(name)), (b'devicePath', string(path))])

def job(uuid, previous, status, metric, requested, finished, offer, modify, pause, disk, expecting, in_place, kvp,
        request, data, vol):
    return record([(b'id', string(uuid)), (b'previousStatus', i32(previous)), (b'status', i32(status)),
                   (b'metrics', metric), (b'requestedTimeUtc', u64(requested)), (b'finishedTimeUtc', u64(finished)),
                   (b'offerId', string(offer)), (b'modifyType', i32(modify)), (b'pauseReason', i32(pause)),
                   (b'currentDiskNo', u32(disk)), (b'expectingDiskNo', u32(expecting)),
                   (b'isInPlaceUpdate', boolean(in_place)), (b'isKvp', boolean(kvp)), (b'request', request),
                   (b'catalogData', optional(data)), (b'volumeInfo', optional(vol))])

def group(jobs): return record([(b'jobs', vector_of(jobs))])

def user_info(code, token, user, platform_token, external_user, refresh):
    return record([(b'authCode', string(code)), (b'idToken', string(token)), (b'userId', string(user)),
                   (b'platformToken', string(platform_token)), (b'externalPlatformUserId', string(external_user)),
                   (b'shouldRefreshSPA', boolean(refresh))])

def game_invite(platform, payload, from_user, initial):
    return record([(b'platformType', u32(platform)), (b'payload', string(payload)), (b'fromUserId', u64(from_user)),
                   (b'initial', boolean(initial))])

def strong_type(tag):
    return (b'vel::foundation::NamedStrongType<std::string, vel::domain::model::' + tag +
            b', vel::foundation::Hashable, vel::foundation::Comparable, vel::foundation::Formattable,'
            b' vel::foundation::CerealSerializable>')

CATALOG_ID_TYPES = [b'std::monostate', b'std::string', b'vel::domain::model::OfferId', strong_type(b'ContentIdTag'),
                    strong_type(b'MasterTitleIdTag'), strong_type(b'SlugTag')]

def catalog_id(index, text=b''):
    return record([(b'mVariant', variant(index, CATALOG_ID_TYPES[index], (b'', b'{}') if index == 0 else string(text)))])

def external_action(kind, user, ids, key, slug, data, cmd, helper, tracking, app, platform, cookie, page, invite,
                    presence, url, elevated, shutdown, preserve):
    return record([(b'type', i32(kind)), (b'userInfo', user), (b'anyCatalogIds', vector_of(ids)), (b'offerKey', key),
                   (b'slug', string(slug)), (b'requestData', data), (b'cmdParams', string(cmd)),
                   (b'launchHelperArgument', string(helper)), (b'trackingId', string(tracking)),
                   (b'externalAppId', string(app)), (b'platformType', u32(platform)), (b'cookieToInject', string(cookie)),
                   (b'clientPage', string(page)), (b'gameInvite', invite), (b'thirdPartyPresence', i32(presence)),
                   (b'protocolUrl', string(url)), (b'isLauncherElevated', boolean(elevated)),
                   (b'shutdownAfter', boolean(shutdown)), (b'requiresPreservation', boolean(preserve))])

def catalog_ids_record(offer, software, content, title, titles, multiplayer, slug, base_slug, achievements):
    return record([(b'offerId', string(offer)), (b'softwareId', string(software)), (b'contentId', string(content)),
                   (b'masterTitleId', string(title)), (b'masterTitleIds', strings(titles)),
                   (b'multiplayerId', string(multiplayer)), (b'slug', string(slug)), (b'baseGameSlug', string(base_slug)),
                   (b'achievementSetId', string(achievements))])

def ostrel(reason, permission, ent_id, tag, termination, grant, modified, pre_order, from_subscription, external, kind,
           group_name, uses, ver, offer, status, code):
    return record([(b'subscriptionStatusReason', i32(reason)), (b'permission', i32(permission)), (b'entId', u64(ent_id)),
                   (b'entTag', string(tag)), (b'terminationDate', u64(termination)), (b'grantDate', u64(grant)),
                   (b'lastModifiedDate', u64(modified)), (b'isPreOrder', boolean(pre_order)),
                   (b'isEntitledFromSubscription', boolean(from_subscription)), (b'externalType', i32(external)),
                   (b'type', string(kind)), (b'group', string(group_name)), (b'useCount', i32(uses)),
                   (b'version', i32(ver)), (b'offerId', string(offer)), (b'status', i32(status)),
                   (b'statusReasonCode', string(code))])

def entitlement(ids, catalog, grant, parents, children):
    return record([(b'catalogIds', ids), (b'catalogDef', catalog), (b'ostrelEntitlement', grant),
                   (b'parentEntitlements', strings(parents)), (b'childEntitlements', strings(children))])

def detected_bundle(software, path): return record([(b'softwareId', string(software)), (b'bundlePath', string(path))])
def download_state(offer, state): return record([(b'offerId', string(offer)), (b'state', i32(state))])

def emit_named(named):  # [(name, pair)]: one line "name binary-hex json-hex" each
    for name, (b, j) in named: print(name, b.hex() or '-', j.hex())

# The fixed instances; the tests build the same ones.
ZERO_VERSION = version(0, 0, 0, 0)
EMPTY_PATH = registry_path(b'', b'')
GAME_PATH = registry_path(b'com.quarn.game', b'bin/game "x"')
LAUNCHER = launcher(GAME_PATH, b'-windowed \\ "q"', True, False, True, b'content-7')
PLAIN_LAUNCHER = launcher(EMPTY_PATH, b'', False, True, False, b'')
PROPERTIES = install_properties(version(1, 0, 0, -5), [LAUNCHER, PLAIN_LAUNCHER], b'en_US,fr_FR', True)
UNINSTALL = uninstall_properties(b'uninstall.sh', b'--all \xc3\xa9')
STATE = install_state(9, 5, 3)
INFO = install_info(b'Origin.OFR.50.0001', b'SW-1:a', b'game-slug', [b'dep-1', b'dep-2'], b'/games/g', b'/games/g/g',
                    b'dlc/x', b'1.2.3', b'en_US', PROPERTIES, UNINSTALL, STATE,
                    registry_path(b'com.quarn.game', b'installerdata.xml'), EMPTY_PATH)
EMPTY_INFO = install_info(b'', b'', b'', [], b'', b'', b'', b'', b'', install_properties(ZERO_VERSION, [], b'', False),
                          uninstall_properties(b'', b''), install_state(0, 0, 0), EMPTY_PATH, EMPTY_PATH)
DATE = optional_date(True, 1700000000)
BUILD = build_meta(version(4, 5, 6, 7), 18446744073709551615, True, False, True, False, True)
EMPTY_BUILD = build_meta(ZERO_VERSION, 0, False, True, False, False, False)
CATALOG = catalog_definition([
    strings([b'en_US', b'de_DE']), i32(1), i32(8), string(b'P-123'), u32(4294967295), boolean(True),
    string(b'https://zel'), string(b'https://launch'), string(b'client-1'), string(b'setup.exe'), string(b'Game \xe2\x84\xa2'),
    string(b'Game'), string(b'dip/manifest.xml'), GAME_PATH, registry_path(b'com.quarn.check', b'check.txt'),
    string(b'-x'), boolean(False), DATE, optional_date(False, 0), optional_date(True, 1), optional_date(False, 7),
    optional_date(True, 18446744073709551615), BUILD, EMPTY_BUILD, string(b'570'), string(b'epic-1'), string(b'xbox-1'),
    string(b'epic-slug'), boolean(True), boolean(False), boolean(True), boolean(False), boolean(True), i32(-2),
    string(b'{"saves":1}'), string(b'staging'), strings([b'OFR.2']), string(b'Unmasked'), strings([b'dep-9'])])
OFFER_KEY = offer_key(b'OFR.1', -3)
REQUEST = request_data(7, -2, -9223372036854775808, b'p2', 1700000000123, b'user-1')
EMPTY_REQUEST = request_data(0, 0, 0, b'', 0, b'')
COUNTERS = counters(5000000000, 1, 2, 3)
CLOCKS = clocks([0.1, 1.5, -2.0, 3.0, 0.0, 1e-3, 65536.5, 7.0, 8.25], [(14, 2.5)])
METRICS = metrics(COUNTERS, CLOCKS, True)
INSTALL = install_request([b'OFR.1', b'OFR.2'], b'slug-i', b'/games', b'fr_FR', True, b'touch', b'client', REQUEST,
                          False, b'/media/disc')
UPDATE = update_request([b'OFR.3'], b'slug-u', True, False, EMPTY_REQUEST, b'auto')
REPAIR = repair_request(b'OFR.4', b'slug-r', b'menu', REQUEST, True)
LANGUAGE = language_request(b'OFR.5', b'slug-l', b'settings', EMPTY_REQUEST)
CATALOG_DATA = catalog_data(b'SW-2', b'slug-c', [b'MT-1'], b'base-slug', True)
VOLUME = volume(b'uuid-vol', b'Games', b'/mnt/games')
JOB = job(b'0f8fad5b-d9cb-469f-a165-70867728950e', 1, 3, METRICS, 1700000000, 1700000100, b'OFR.1', 2, 9, 1, 2, True,
          False, queue_request(3, REPAIR), CATALOG_DATA, VOLUME)
EMPTY_JOB = job(b'00000000-0000-0000-0000-000000000000', 0, 0,
                metrics(counters(0, 0, 0, 0), clocks([0.0] * 9, []), False), 0, 0, b'', 0, 0, 0, 0, False, False,
                queue_request(0), None, None)

USER = user_info(b'code-1', b'id.token', b'1000123', b'platform"token', b'steam:765', True)

CATALOG_IDS = [catalog_id(0), catalog_id(1, b'any-1'), catalog_id(2, b'OFR.9'), catalog_id(3, b'content-3'),
               catalog_id(4, b'MT-4'), catalog_id(5, b'slug-5')]
ACTION = external_action(3, USER, CATALOG_IDS[:3], OFFER_KEY, b'slug-a', REQUEST, b'-cmd', b'helper', b'track-1',
                         b'570', 2, b'c=1', b'store', game_invite(4, b'lobby', 76561198000000000, True), -1,
                         b'quarn2://game/launch?offerIds=OFR.9', True, False, True)

ENTITLEMENT_IDS = catalog_ids_record(b'OFR.1', b'SW-1:a', b'content-1', b'MT-1', [b'MT-1', b'MT-2'], b'mp-1',
                                     b'game-slug', b'base-slug', b'ach-1')
EMPTY_ENTITLEMENT_IDS = catalog_ids_record(b'', b'', b'', b'', [], b'', b'', b'', b'')
OSTREL = ostrel(1, 2, 18446744073709551615, b'ambrel_preorder', 0, 1700000000, 1700000100, True, False, 20, b'DEFAULT',
                b'Origin "g"', 3, -1, b'OFR.1', 9, b'reason \xc3\xa9')
EMPTY_OSTREL = ostrel(0, 0, 0, b'', 0, 0, 0, False, False, 0, b'', b'', 0, 0, b'', 0, b'')
ENTITLEMENT = entitlement(ENTITLEMENT_IDS, CATALOG, OSTREL, [b'OFR.base'], [])
ADDON_ENTITLEMENT = entitlement(EMPTY_ENTITLEMENT_IDS, CATALOG, EMPTY_OSTREL, [], [b'OFR.dlc1', b'OFR.dlc2'])
DETECTED = detected_bundle(b'SW-1', b'/opt/G.app')
EMPTY_DETECTED = detected_bundle(b'', b'')

FIXED = [
    ('version', one(version(-1, 2, 3, 2147483647))), ('registryPath', one(GAME_PATH)), ('launcher', one(LAUNCHER)),
    ('installProperties', one(PROPERTIES)), ('uninstallProperties', one(UNINSTALL)), ('installState', one(STATE)),
    ('installInfo', one(INFO)), ('emptyInstallInfo', one(EMPTY_INFO)), ('installInfos', one(vector_of([INFO, EMPTY_INFO]))),
    ('optionalDate', one(DATE)), ('buildMetaData', one(BUILD)), ('catalogDefinition', one(CATALOG)),
    ('catalogMap', one(catalog_map([(b'SW-1:a', CATALOG)]))), ('offerKey', one(OFFER_KEY)),
    ('requestData', one(REQUEST)), ('emptyRequestData', one(EMPTY_REQUEST)), ('counters', one(COUNTERS)),
    ('clocks', one(CLOCKS)), ('metrics', one(METRICS)), ('installRequest', one(INSTALL)),
    ('updateRequest', one(UPDATE)), ('repairRequest', one(REPAIR)), ('languageRequest', one(LANGUAGE)),
    ('queueRequests', one(vector_of([queue_request(0), queue_request(1, INSTALL), queue_request(2, UPDATE),
                                     queue_request(3, REPAIR), queue_request(4, LANGUAGE)]))),
    ('bundleInfo', one(bundle_info(b'SW-1', GAME_PATH, b'/opt/G.app/'))),
    ('catalogData', one(CATALOG_DATA)), ('volume', one(VOLUME)), ('job', one(JOB)), ('emptyJob', one(EMPTY_JOB)),
    ('group', one(group([JOB, EMPTY_JOB]))), ('catalogIds', one(vector_of(CATALOG_IDS))),
    ('entitlementIds', one(ENTITLEMENT_IDS)), ('emptyEntitlementIds', one(EMPTY_ENTITLEMENT_IDS)),
    ('ostrelEntitlement', one(OSTREL)), ('emptyOstrelEntitlement', one(EMPTY_OSTREL)),
    ('entitlement', one(ENTITLEMENT)), ('childrenEntitlement', one(ADDON_ENTITLEMENT)),
    ('detectedBundle', one(DETECTED)), ('emptyDetectedBundle', one(EMPTY_DETECTED)),
    ('downloadState', one(download_state(b'OFR.1', -4))),
]

def json_values(text):  # members in order (repeats kept), numbers as python reads them
    import json
    return json.loads(text, object_pairs_hook=lambda pairs: ('object', pairs), parse_float=lambda f: ('real', float(f)))

def report_json_differences(lines):  # "name ours-hex theirs-hex" each: prints the names whose values differ
    for line in lines:
        name, ours, theirs = line.split()
        if json_values(bytes.fromhex(ours)) != json_values(bytes.fromhex(theirs)): print(name)
