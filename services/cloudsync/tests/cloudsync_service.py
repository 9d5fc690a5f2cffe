# A stand-in of the cloud-sync lock service for the tests, on 127.0.0.1.
#
# Usage: cloudsync_service.py <folder> <lifetime seconds>. The server picks a free port and
# writes it to <folder>/port (renamed into place), stops by itself after the lifetime, and logs
# every request on arrival as one JSON line of <folder>/requests.jsonl: route, method, path,
# headers (pairs in the order sent), body, the reply's index and status, the arrival time.
#
# A lock-service request routes on the path segment after "lock/" ("read", "write", "extend",
# "promotetowritelock", "delete", "authorize"). The storage lives under "/storage/": its routes
# are "manifestget" and "manifestput" ("/storage/manifest.xml"), "contentget", "contentput" and
# "contentdelete" ("/storage/content/<id>"); each needs the signature of <folder>/token in its
# query, the authorized ones also in the header "x-ambrel-signature" (403 otherwise).
#
# A fixture <folder>/routes/<route>.json {"generation": n, "replies": [...]} scripts the answers:
# the n-th request of the route gets the n-th reply, the last one repeating; a reply has
# "status", "delayMs", "headers" (pairs) and "body"; status 0 waits the delay and then answers
# as without a fixture, after a further "delayAfterMs" once the storage has done its work. Without one: a lock is granted ("lock-<n>", time-to-live 60) with the
# storage's addresses; "authorize" gives one authorization per requested operation whose address
# and header carry the signature (and "Content-MD5" when the operation names one); the storage
# keeps the manifest (a PUT must parse as XML) and the contents (a PUT must match its
# "Content-MD5" and, gunzipped, the size and MD5 its id names); others answer 200 and nothing.
#
# Control, never logged: POST /control/seed {"manifest": text or null, "contents": {id: text}}
# replaces the storage (contents stored gzipped); GET /control/state gives {"manifest",
# "contents": {id: plain text as base64}}; GET /control/stats gives the most requests of each
# route in flight at once; POST /control/resetstats clears them.
import base64, gzip, hashlib, json, os, secrets, signal, sys, threading, time
import xml.etree.ElementTree as ET
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
from xml.sax.saxutils import quoteattr, escape

folder, lifetime = sys.argv[1], int(sys.argv[2])
signal.alarm(lifetime)
routes = os.path.join(folder, 'routes')
log = open(os.path.join(folder, 'requests.jsonl'), 'a', buffering=1)
lock = threading.Lock()
counts = {}
inflight = {}
maxinflight = {}
locks_granted = [0]
store = {'manifest': None, 'contents': {}}
token = 'sig-' + secrets.token_hex(12)
with open(os.path.join(folder, 'token.tmp'), 'w') as f:
    f.write(token)
os.rename(os.path.join(folder, 'token.tmp'), os.path.join(folder, 'token'))


def route_of(path):
    parts = path.partition('?')[0].split('/')
    for i, part in enumerate(parts[:-1]):
        if part == 'lock':
            return parts[i + 1]
    return ''


def storage_route(command, path):
    parts = path.partition('?')[0].split('/')
    if len(parts) < 3 or parts[1] != 'storage':
        return None
    if parts[2:] == ['manifest.xml']:
        return 'manifest' + command.lower()
    if len(parts) == 4 and parts[2] == 'content':
        return 'content' + command.lower()
    return 'storage'


def query_sig(path):
    query = path.partition('?')[2]
    for pair in query.split('&'):
        name, _, value = pair.partition('=')
        if name == 'sig':
            return value
    return ''


def fixture_of(route):
    path = os.path.join(routes, route + '.json')
    if not route.isalpha() or not os.path.isfile(path):
        return None
    with open(path) as f:
        return json.load(f)


def authorizations(body, origin):
    answer = '<authorizations>'
    for request in ET.fromstring(body).findall('request'):
        resource = request.findtext('resource') or ''
        sep = '' if resource.startswith('/') else '/'
        url = '%s/storage%s%s?sig=%s' % (origin, sep, resource, token)
        headers = '<header key="x-ambrel-signature" value=%s/>' % quoteattr(token)
        md5 = request.findtext('md5')
        if md5:
            headers += '<header key="Content-MD5" value=%s/>' % quoteattr(md5)
        answer += '<request id=%s><url>%s</url><headers>%s</headers></request>' % (
            quoteattr(request.get('id', '')), escape(url), headers)
    return answer + '</authorizations>'


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_PUT(self):
        self.answer()

    def do_DELETE(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def do_GET(self):
        self.answer()

    def origin(self):
        return 'http://127.0.0.1:%d' % self.server.server_address[1]

    def control(self, raw):
        path = self.path.partition('?')[0]
        with lock:
            if path == '/control/seed':
                seed = json.loads(raw.decode())
                store['manifest'] = seed.get('manifest')
                store['contents'] = {k: gzip.compress(v.encode()) for k, v in seed.get('contents', {}).items()}
                answer = {}
            elif path == '/control/state':
                answer = {'manifest': store['manifest'],
                          'contents': {k: base64.b64encode(gzip.decompress(v)).decode()
                                       for k, v in store['contents'].items()}}
            elif path == '/control/stats':
                answer = {'maxInFlight': dict(maxinflight), 'inFlight': dict(inflight)}
            elif path == '/control/resetstats':
                maxinflight.clear()
                answer = {}
            else:
                answer = None
        if answer is None:
            return {'status': 404, 'body': ''}
        return {'status': 200, 'body': json.dumps(answer)}

    def lock_grant(self):
        with lock:
            locks_granted[0] += 1
            number = locks_granted[0]
        body = '<sync><host>%s</host><root>/storage</root><manifest>%s/storage/manifest.xml?sig=%s</manifest></sync>' % (
            escape(self.origin()), escape(self.origin()), token)
        return {'status': 200, 'body': body,
                'headers': [['x-ambrel-sync-lock', 'lock-%d' % number], ['x-ambrel-sync-lock-ttl', '60']]}

    def storage(self, route, raw):
        if query_sig(self.path) != token:
            return {'status': 403, 'body': 'missing signature'}
        if route != 'manifestget' and self.headers.get('x-ambrel-signature') != token:
            return {'status': 403, 'body': 'missing signature header'}
        name = self.path.partition('?')[0].split('/')[-1]
        with lock:
            if route == 'manifestget':
                if store['manifest'] is None:
                    return {'status': 404, 'body': 'NoSuchKey'}
                return {'status': 200, 'body': store['manifest']}
            if route == 'manifestput':
                try:
                    ET.fromstring(raw)
                except ET.ParseError as e:
                    return {'status': 400, 'body': 'malformed manifest: %s' % e}
                store['manifest'] = raw.decode('utf-8')
                return {'status': 200, 'body': ''}
            if route == 'contentget':
                if name not in store['contents']:
                    return {'status': 404, 'body': 'NoSuchKey'}
                return {'status': 200, 'raw': store['contents'][name]}
            if route == 'contentdelete':
                existed = store['contents'].pop(name, None) is not None
                return {'status': 204 if existed else 404, 'body': ''}
            if route == 'contentput':
                sent_md5 = self.headers.get('Content-MD5')
                if sent_md5 is not None and sent_md5 != base64.b64encode(hashlib.md5(raw).digest()).decode():
                    return {'status': 400, 'body': 'BadDigest'}
                plain = raw
                if raw[:2] == b'\x1f\x8b':
                    try:
                        plain = gzip.decompress(raw)
                    except (OSError, EOFError):
                        return {'status': 400, 'body': 'bad gzip'}
                if name != '%d-%s' % (len(plain), hashlib.md5(plain).hexdigest()):
                    return {'status': 400, 'body': 'content does not match its id'}
                store['contents'][name] = raw if plain is not raw else gzip.compress(raw)
                return {'status': 200, 'body': ''}
        return {'status': 404, 'body': ''}

    def default_reply(self, route, raw, body):
        storage = storage_route(self.command, self.path)
        if storage is not None:
            return self.storage(storage, raw)
        if route in ('read', 'write'):
            return self.lock_grant()
        reply = {'status': 200, 'body': ''}
        if route == 'authorize':
            try:
                reply['body'] = authorizations(body, self.origin())
            except ET.ParseError:
                reply = {'status': 400, 'body': 'malformed requests'}
        return reply

    def answer(self):
        n = int(self.headers.get('Content-Length', '0'))
        raw = self.rfile.read(n) if n > 0 else b''
        body = raw.decode('utf-8', 'replace')
        if self.path.startswith('/control/'):
            self.reply(self.control(raw))
            return
        storage = storage_route(self.command, self.path)
        route = storage if storage is not None else route_of(self.path)
        fixture = fixture_of(route)
        if fixture is None:
            index, reply = -1, None
        else:
            key = (route, fixture['generation'])
            with lock:
                index = counts.get(key, 0)
                counts[key] = index + 1
            replies = fixture['replies']
            reply = replies[min(index, len(replies) - 1)]
        with lock:
            log.write(json.dumps({'route': route, 'method': self.command, 'path': self.path,
                                  'headers': [[k, v] for k, v in self.headers.items()], 'body': body,
                                  'reply': index, 'status': reply['status'] if reply else -1,
                                  'time': time.monotonic()}) + '\n')
            inflight[route] = inflight.get(route, 0) + 1
            maxinflight[route] = max(maxinflight.get(route, 0), inflight[route])
        try:
            if reply is not None:
                time.sleep(reply.get('delayMs', 0) / 1000.0)
            if reply is None or reply['status'] == 0:
                after = reply.get('delayAfterMs', 0) if reply else 0
                reply = self.default_reply(route, raw, body)
                time.sleep(after / 1000.0)
        finally:
            with lock:
                inflight[route] -= 1
        self.reply(reply)

    def reply(self, reply):
        data = reply['raw'] if 'raw' in reply else reply.get('body', '').encode()
        try:
            self.send_response(reply['status'])
            self.send_header('Content-Type', 'text/xml')
            for name, value in reply.get('headers', []):
                self.send_header(name, value)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(('127.0.0.1', 0), Handler)
with open(os.path.join(folder, 'port.tmp'), 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
server.serve_forever()
