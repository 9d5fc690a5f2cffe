# A stand-in of the cloud-sync lock service for the tests, on 127.0.0.1.
#
# Usage: cloudsync_service.py <folder> <lifetime seconds>. The server picks a free port and
# writes it to <folder>/port (renamed into place), stops by itself after the lifetime, and logs
# every request on arrival as one JSON line of <folder>/requests.jsonl: route, method, path,
# headers (pairs in the order sent), body, the reply's index and status.
#
# A request routes on the path segment after "lock/" ("extend", "promotetowritelock", "delete",
# "authorize"). A fixture <folder>/routes/<route>.json {"generation": n, "replies": [...]} scripts
# the answers: the n-th request of the route gets the n-th reply, the last one repeating; a
# reply has "status", "delayMs", "headers" (pairs) and "body". Without a fixture the answer is
# 200 with an empty body, and for "authorize" one authorization per requested operation whose
# address and header carry the signature token of <folder>/token.
import json, os, secrets, signal, sys, threading, time
import xml.etree.ElementTree as ET
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
from xml.sax.saxutils import quoteattr, escape

folder, lifetime = sys.argv[1], int(sys.argv[2])
signal.alarm(lifetime)
routes = os.path.join(folder, 'routes')
log = open(os.path.join(folder, 'requests.jsonl'), 'a', buffering=1)
lock = threading.Lock()
counts = {}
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
        url = '%s/storage%s?sig=%s' % (origin, resource, token)
        answer += '<request id=%s><url>%s</url><headers><header key="x-ambrel-signature" value=%s/></headers></request>' % (
            quoteattr(request.get('id', '')), escape(url), quoteattr(token))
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

    def answer(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n).decode('utf-8', 'replace') if n > 0 else ''
        route = route_of(self.path)
        fixture = fixture_of(route)
        if fixture is None:
            index, reply = -1, {'status': 200, 'body': ''}
            if route == 'authorize':
                origin = 'http://127.0.0.1:%d' % self.server.server_address[1]
                try:
                    reply['body'] = authorizations(body, origin)
                except ET.ParseError:
                    reply = {'status': 400, 'body': 'malformed requests'}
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
                                  'reply': index, 'status': reply['status']}) + '\n')
        time.sleep(reply.get('delayMs', 0) / 1000.0)
        data = reply.get('body', '').encode()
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
