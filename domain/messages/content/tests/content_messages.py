# The content messages' wire form over the model records' tables, and the fixed messages the
# tests build on their side too. Each message is one record of its fields.
from model_wire import *
import wirevalues as wv

NS = b'vel::domain::messages::content::'
ERROR_TYPES = [NS + b'ModifyContentErrorData::' + n for n in (b'Invalid', b'DiskFull', b'SharingViolation', b'WrongDiskInserted')]

def disk_full(required, available, allocated, in_place, drive):
    return record([(b'diskSpaceRequired', u64(required)), (b'diskSpaceAvailable', u64(available)),
                   (b'diskSpaceAllocated', u64(allocated)), (b'isInPlaceUpdate', boolean(in_place)),
                   (b'driveLetter', string(drive))])

def error_data(index, alternative, read, write, execute):
    return record([(b'value', variant(index, ERROR_TYPES[index], alternative)), (b'readAccess', boolean(read)),
                   (b'writeAccess', boolean(write)), (b'executeAccess', boolean(execute))])

INVALID = (b'', b'{}')
def sharing(process): return record([(b'lockingProcess', string(process))])
def wrong_disk(disk): return record([(b'expectingDiskNo', u32(disk))])

def install_error(offer, slug, category, code, extra, detail, data):
    return record([(b'offerId', string(offer)), (b'slug', string(slug)), (b'errorCategory', i32(category)),
                   (b'errorCode', field('B', code)), (b'extraContext', string(extra)), (b'errorDetail', string(detail)),
                   (b'errorData', data)])

def base_game_updated(infos): return record([(b'contentInfo', vector_of(infos))])
def install_status(infos, catalog): return record([(b'contentInfo', vector_of(infos)), (b'catalogInfo', catalog_map(catalog))])
def reload_entitlements(trigger, force, content):
    return record([(b'trigger', i32(trigger)), (b'forceRefreshExternalEntitlements', boolean(force)),
                   (b'contentId', string(content))])
def game_status_request(request, title, offers):
    return record([(b'requestId', u64(request)), (b'masterTitleId', string(title)), (b'offerIds', strings(offers))])
def launch_request(request, offer, data, params):
    return record([(b'requestId', u64(request)), (b'offerId', string(offer)), (b'requestData', data),
                   (b'cmdParams', string(params))])
def detect_bundles(bundles): return record([(b'bundles', vector_of(bundles))])
def catalog_updated(text): return record([(b'serializedContent', string(text))])
def install_updated(keys, infos, softwares):
    return record([(b'offerKeys', vector_of(keys)), (b'contentInfo', vector_of(infos)), (b'softwareIds', strings(softwares))])
def queue_updated(groups, complete): return record([(b'queue', vector_of(groups)), (b'complete', vector_of(complete))])
def readiness(ready): return record([(b'ready', boolean(ready))])
def status_entry(grant, info, running):
    return record([(b'entitlement', grant), (b'contentInstallInfo', info), (b'isGameRunning', boolean(running))])
def status_response(request, entries): return record([(b'requestId', u64(request)), (b'statusInfos', vector_of(entries))])
def launch_response(request, accepted): return record([(b'requestId', u64(request)), (b'accepted', boolean(accepted))])
def verify_bundles(bundles): return record([(b'detectedBundles', vector_of(bundles))])
def external_status(body, status, trigger):
    return record([(b'responseBody', string(body)), (b'responseStatus', u32(status)), (b'entitlementTrigger', i32(trigger))])
def load_failed(error, trigger): return record([(b'error', i32(error)), (b'entitlementTrigger', i32(trigger))])
def refresh_completed(softwares, changed):
    return record([(b'softwareIds', strings(softwares)), (b'installStateChanged', boolean(changed))])
def uninstall_status(offer, state): return record([(b'offerId', string(offer)), (b'uninstallState', i32(state))])
def content_updated(keys, text): return record([(b'offerKeys', vector_of(keys)), (b'serializedContent', string(text))])
def install_completed(offer, finished, base, launch, modify):
    return record([(b'offerId', string(offer)), (b'groupFinished', boolean(finished)), (b'groupHasBaseGame', boolean(base)),
                   (b'shouldLaunchGame', boolean(launch)), (b'modifyType', i32(modify))])

def install_config(automatic, continued, throttle, pause):
    return record([(b'automaticContentUpdates', boolean(automatic)), (b'continuedContentInstalls', boolean(continued)),
                   (b'throttleBandwidthKbps', i64(throttle)), (b'pauseDownloadsWhenInGame', boolean(pause))])
def with_data(request): return record([(b'data', request)])
def control_request(kind, offers, slug):
    return record([(b'controlType', i32(kind)), (b'offerIds', strings(offers)), (b'slug', string(slug))])
def uninstall_request(slug, offer, silent, skip, data):
    return record([(b'slug', string(slug)), (b'offerId', string(offer)), (b'silent', boolean(silent)),
                   (b'skipgameisrunningcheck', boolean(skip)), (b'requestData', data)])
def software_ids(softwares): return record([(b'softwareIds', strings(softwares))])
def offer_only(offer): return record([(b'offerId', string(offer))])
def change_locale(locale, offer, content):
    return record([(b'locale', string(locale)), (b'offerId', string(offer)), (b'contentId', string(content))])
def file_access(name): return record([(b'fileName', string(name))])
def file_access_completed(access): return record([(b'hasAccess', boolean(access))])
def pre_launch_error(key, code, data, slug, lifecycle, child, close):
    return record([(b'offerKey', key), (b'errorCode', i32(code)), (b'requestData', data), (b'slug', string(slug)),
                   (b'lifecycleType', optional(None if lifecycle is None else i32(lifecycle))),
                   (b'childOfferId', string(child)), (b'closeExternalLauncher', boolean(close))])
def install_game(code, slug, app, data):
    return record([(b'authCode', string(code)), (b'gameSlug', string(slug)), (b'externalAppId', string(app)),
                   (b'requestData', data)])
def install_state_changed(cache, keys, softwares):
    return record([(b'installStoreCacheId', u64(cache)), (b'offerKeys', vector_of(keys)), (b'softwareIds', strings(softwares))])
def base_game_state_changed(cache, softwares):
    return record([(b'installStoreCacheId', u64(cache)), (b'softwareIds', strings(softwares))])
def store_added(cache): return record([(b'installStoreCacheId', u64(cache))])
def catalog_refresh(offers): return record([(b'offerIds', strings(offers))])
def download_warning(details, offer): return record([(b'details', string(details)), (b'offerId', string(offer))])

EMPTY_INSTALL = install_request([], b'', b'', b'', False, b'', b'', EMPTY_REQUEST, False, b'')

CONTENT_DOCUMENT = b'{"contentInfos":[],"metadata":{"lastLegacyQueryRefresh":0},"schema":{"version":53}}'

MESSAGES = [
    ('BaseGameInstallUpdated', base_game_updated([INFO, EMPTY_INFO])),
    ('BaseGameInstallUpdated.empty', base_game_updated([])),
    ('InstallStatus', install_status([INFO], [(b'SW-1:a', CATALOG)])),
    ('InstallStatus.empty', install_status([], [])),
    ('InstallErrorOccurred', install_error(b'OFR.1', b'slug-e', 1, 200, b'ctx', b'message=[x] "q"',
                                           error_data(1, disk_full(5000000000, 1, 18446744073709551615, True, b'C:'),
                                                      True, False, True))),
    ('InstallErrorOccurred.prepare', install_error(b'OFR.2', b'slug-p', 0, 7, b'', b'prepare failed',
                                                   error_data(0, INVALID, True, True, True))),
    ('InstallErrorOccurred.sharing', install_error(b'', b'', 3, 255, b'x', b'',
                                                   error_data(2, sharing(b'/usr/bin/locker'), False, True, False))),
    ('InstallErrorOccurred.wrongDisk', install_error(b'', b'', -1, 0, b'', b'',
                                                     error_data(3, wrong_disk(2), True, False, True))),
    ('GetInstallStatus', record([])),
    ('ReloadEntitlements', reload_entitlements(9, True, b'')),
    ('ReloadEntitlements.content', reload_entitlements(-1, False, b'content-1')),
    ('GameStatusInfoRequest', game_status_request(1, b'', [])),
    ('GameStatusInfoRequest.full', game_status_request(18446744073709551615, b'MT-1', [b'OFR.1', b'OFR.2'])),
    ('LocalHostGameLaunchRequest', launch_request(7, b'OFR.1', REQUEST, b'-cmd "x"')),
    ('DetectBundles', detect_bundles([bundle_info(b'a', EMPTY_PATH, b''), bundle_info(b'SW-1', GAME_PATH, b'/opt/G.app/')])),
    ('DetectBundles.empty', detect_bundles([])),
    ('CatalogUpdated', catalog_updated(b'{"data":null,"schema":{"version":10}}')),
    ('CatalogUpdated.text', catalog_updated(b'not json {')),
    ('InstallUpdated', install_updated([OFFER_KEY], [INFO], [b'SW-1:a', b'SW-2'])),
    ('InstallUpdated.empty', install_updated([], [], [])),
    ('InstallQueueUpdated', queue_updated([group([JOB, EMPTY_JOB]), group([])], [JOB])),
    ('InstallQueueUpdated.empty', queue_updated([], [])),
    ('InstallQueueReadiness', readiness(True)),
    ('InstallQueueReadiness.false', readiness(False)),
    ('GameStatusInfoResponse', status_response(18446744073709551615, [status_entry(ENTITLEMENT, INFO, True),
                                                                      status_entry(ADDON_ENTITLEMENT, EMPTY_INFO, False)])),
    ('GameStatusInfoResponse.empty', status_response(0, [])),
    ('LocalHostGameLaunchResponse', launch_response(7, True)),
    ('LocalHostGameLaunchResponse.default', launch_response(0, False)),
    ('VerifyDetectedBundles', verify_bundles([DETECTED, EMPTY_DETECTED])),
    ('VerifyDetectedBundles.empty', verify_bundles([])),
    ('RefreshExternalEntitlementsStatus', external_status(b'{"error":"not found \xc3\xa9"}', 404, 11)),
    ('RefreshExternalEntitlementsStatus.default', external_status(b'', 0, 0)),
    ('LoadEntitlementsFailed', load_failed(7, 11)),
    ('LoadEntitlementsFailed.unnamed', load_failed(9, -1)),
    ('RefreshInstallStateCompleted', refresh_completed([b'SW-1:a', b'SW-2'], True)),
    ('RefreshInstallStateCompleted.empty', refresh_completed([], False)),
    ('ContentUninstallStatus', uninstall_status(b'OFR.1', 6)),
    ('ContentUninstallStatus.default', uninstall_status(b'', 1)),
    ('ContentUpdated', content_updated([OFFER_KEY, offer_key(b'OFR.2', 2)], CONTENT_DOCUMENT)),
    ('ContentUpdated.empty', content_updated([], b'')),
    ('InstallCompleted', install_completed(b'abcde', True, True, False, 1)),
    ('InstallCompleted.repair', install_completed(b'OFR.4', False, True, True, 2)),
    ('InstallCompleted.default', install_completed(b'', False, False, False, 0)),
    ('DetectBundles.oneEmpty', detect_bundles([bundle_info(b'', EMPTY_PATH, b'')])),
    ('ReloadEntitlements.default', reload_entitlements(0, True, b'')),
    ('InstallConfigUpdated', install_config(False, False, 0, True)),
    ('InstallConfigUpdated.set', install_config(True, True, -9223372036854775808, False)),
    ('InstallContentRequestMsg', with_data(INSTALL)),
    ('InstallContentRequestMsg.empty', with_data(EMPTY_INSTALL)),
    ('ContentControlRequest', control_request(3, [b'OFR.1', b'OFR.2'], b'slug-c')),
    ('ContentControlRequest.unnamed', control_request(7, [], b'')),
    ('ContentUninstallRequest', uninstall_request(b'slug-u', b'OFR.1', True, False, REQUEST)),
    ('ContentUninstallRequest.default', uninstall_request(b'', b'', False, False, EMPTY_REQUEST)),
    ('ClearInstallFinishList', record([])),
    ('UpdateContentRequestMsg', with_data(UPDATE)),
    ('RepairContentRequestMsg', with_data(REPAIR)),
    ('LanguageChangeRequestMsg', with_data(LANGUAGE)),
    ('RefreshInstallLocaleRequest', software_ids([b'SW-1:a', b'SW-2'])),
    ('RefreshInstallLocaleRequest.empty', software_ids([])),
    ('CheckGameInstalledRequest', offer_only(b'OFR.1')),
    ('CheckGameInstalledRequest.empty', offer_only(b'')),
    ('GetCatalogStoreReq', record([])),
    ('GetInstallQueue', record([])),
    ('RefreshInstallStateRequest', software_ids([b'SW-1:a'])),
    ('RefreshInstallStateRequest.empty', software_ids([])),
    ('ChangeInstalledLocale', change_locale(b'fr_FR', b'OFR.1', b'content-1')),
    ('ChangeInstalledLocale.empty', change_locale(b'', b'', b'')),
    ('CheckBgsFileAccess', file_access(b'/var/lib/x "y".txt')),
    ('CheckBgsFileAccessCompleted', file_access_completed(True)),
    ('CheckBgsFileAccessCompleted.false', file_access_completed(False)),
    ('PreLaunchError', pre_launch_error(OFFER_KEY, 1000, REQUEST, b'slug-p', -7, b'OFR.child', True)),
    ('PreLaunchError.absent', pre_launch_error(offer_key(b'', 0), 0, EMPTY_REQUEST, b'', None, b'', False)),
    ('PreLaunchError.zero', pre_launch_error(offer_key(b'', 0), -1, EMPTY_REQUEST, b'', 0, b'', False)),
    ('InstallGameRequest', install_game(b'code-9', b'slug-g', b'1234560', REQUEST)),
    ('InstallGameRequest.default', install_game(b'', b'', b'', EMPTY_REQUEST)),
    ('ContentInstallStateChanged', install_state_changed(18446744073709551615, [OFFER_KEY], [b'SW-1:a', b'SW-1:a'])),
    ('ContentInstallStateChanged.default', install_state_changed(0, [], [])),
    ('BaseGameInstallStateChanged', base_game_state_changed(42, [b'SW-1:a'])),
    ('BaseGameInstallStateChanged.default', base_game_state_changed(0, [])),
    ('InstallStoreAdded', store_added(18446744073709551615)),
    ('InstallStoreAdded.zero', store_added(0)),
    ('CatalogRequestRefresh', catalog_refresh([b'a', b'b'])),
    ('DownloadWarningOccurred', download_warning(b'slow disk \t "x"', b'OFR.1')),
    ('InstallErrorOccurred.default', install_error(b'', b'', -1, 0, b'', b'', error_data(0, INVALID, True, True, True))),
]

# The install-state messages by layout and value, read back apart from the encoders above: a
# struct walker of the install queue's job.
REQUEST_DATA_L = wv.rec((b'requestOwner', 'u32'), (b'requestSource', 'i32'), (b'param1', 'i64'), (b'param2', 'str'),
                        (b'requestTimestamp', 'u64'), (b'userId', 'str'))
INSTALL_L = wv.rec((b'offerIds', wv.vec('str')), (b'slug', 'str'), (b'installPath', 'str'),
                   (b'preferredLanguage', 'str'), (b'keepUpToDate', 'bool'), (b'touchupArgument', 'str'),
                   (b'trigger', 'str'), (b'requestData', REQUEST_DATA_L), (b'isITD', 'bool'), (b'contentLocation', 'str'))
UPDATE_L = wv.rec((b'offerIds', wv.vec('str')), (b'slug', 'str'), (b'autoUpdate', 'bool'), (b'skipDlcDiscovery', 'bool'),
                  (b'requestData', REQUEST_DATA_L), (b'trigger', 'str'))
REPAIR_L = wv.rec((b'offerId', 'str'), (b'slug', 'str'), (b'trigger', 'str'), (b'requestData', REQUEST_DATA_L),
                  (b'launchWhenDone', 'bool'))
LANGUAGE_L = wv.rec((b'offerId', 'str'), (b'slug', 'str'), (b'trigger', 'str'), (b'requestData', REQUEST_DATA_L))
QUEUE_REQUEST_L = wv.rec((b'value', wv.variant_of(*zip(REQUEST_TYPES, [wv.rec(), INSTALL_L, UPDATE_L, REPAIR_L,
                                                                       LANGUAGE_L]))))
METRICS_L = wv.rec((b'counters', wv.rec((b'bytesDownloaded', 'u64'), (b'startCount', 'u32'), (b'pauseCount', 'u32'),
                                        (b'errorCount', 'u32'))),
                   (b'clocks', wv.rec(*[(k, wv.F32) for k in CLOCK_KEYS], (b'stepClocks', wv.mapping('i32', wv.F32)))),
                   (b'isDownloadThrottled', 'bool'))
CATALOG_DATA_L = wv.rec((b'softwareId', 'str'), (b'slug', 'str'), (b'masterTitleIds', wv.vec('str')),
                        (b'baseGameSlug', 'str'), (b'isBaseGame', 'bool'))
VOLUME_L = wv.rec((b'deviceId', 'str'), (b'deviceName', 'str'), (b'devicePath', 'str'))
JOB_L = wv.rec((b'id', 'str'), (b'previousStatus', 'i32'), (b'status', 'i32'), (b'metrics', METRICS_L),
               (b'requestedTimeUtc', 'u64'), (b'finishedTimeUtc', 'u64'), (b'offerId', 'str'), (b'modifyType', 'i32'),
               (b'pauseReason', 'i32'), (b'currentDiskNo', 'u32'), (b'expectingDiskNo', 'u32'),
               (b'isInPlaceUpdate', 'bool'), (b'isKvp', 'bool'), (b'request', QUEUE_REQUEST_L),
               (b'catalogData', wv.opt(CATALOG_DATA_L)), (b'volumeInfo', wv.opt(VOLUME_L)))
QUEUE_UPDATED_L = wv.rec((b'queue', wv.vec(wv.rec((b'jobs', wv.vec(JOB_L))))), (b'complete', wv.vec(JOB_L)))

FULL_JOB_V = [b'0f8fad5b-d9cb-469f-a165-70867728950e', 1, 2,
              [[5000000000, 4294967295, 2, 3], [0.5, 1.5, -2.0, 3.0, 0.25, 0.125, 65536.5, 7.0, 8.25, {14: 2.5}], True],
              1700000000, 1700000100, b'OFR.1', 1, 10, 1, 2, True, True,
              [(2, [[b'OFR.3', b'OFR.4'], b'slug-u', True, True,
                    [7, -2, -9223372036854775808, b'p2', 1700000000123, b'user-1'], b'auto'])],
              [b'SW-2', b'slug-c', [b'MT-1'], b'base-slug', True], None]
INVALID_JOB_V = [b'00000000-0000-0000-0000-000000000000', 0, 0, [[0, 0, 0, 0], [0.0] * 9 + [{}], False], 0, 0, b'',
                 0, 0, 0, 0, False, False, [(0, [])], None, None]

ROWS = [
    ('InstallQueueUpdated.full', QUEUE_UPDATED_L, [[[[FULL_JOB_V]]], []]),
    ('InstallQueueUpdated.invalidRequest', QUEUE_UPDATED_L, [[], [INVALID_JOB_V]]),
    ('InstallStoreAdded', wv.rec((b'installStoreCacheId', 'u64')), [18446744073709551615]),
    ('RefreshInstallStateCompleted', wv.rec((b'softwareIds', wv.vec('str')), (b'installStateChanged', 'bool')),
     [[b'SW-1:a', b'SW-2'], True]),
]
MESSAGES += [(name, wv.write(layout, v)) for name, layout, v in ROWS if name not in dict(MESSAGES)]
