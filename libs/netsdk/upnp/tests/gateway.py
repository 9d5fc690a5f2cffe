# A stand-in Internet gateway on 127.0.0.1: an SSDP responder, a device
# description with nested devices and several connection services, and SOAP
# control with scripted faults. It prints what it receives:
#   SSDP <port> / HTTP <port>            once, at start
#   SEARCH <n> <hex of the datagram>     each datagram
#   REQ <method> <path>, HDR <line>, BODY <hex>, ACTION <name>   each request
# and ends by itself.
import json, signal, socket, sys, threading

signal.alarm(120)
config = json.loads(sys.argv[1])
lock = threading.Lock()


def say(*words):
    with lock:
        print(*words, flush=True)


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(('127.0.0.1', 0))
tcp = socket.socket()
tcp.bind(('127.0.0.1', 0))
tcp.listen(16)
port = tcp.getsockname()[1]
say('SSDP', udp.getsockname()[1])
say('HTTP', port)


def fill(text):
    return text.replace('{port}', str(port))


def ssdp():
    searches = 0
    while True:
        data, peer = udp.recvfrom(4096)
        if data.startswith(b'PROBE'):
            say('PROBE')
            continue
        searches += 1
        say('SEARCH', searches, data.hex())
        answers = config.get('ssdp', [])
        for text in answers[searches - 1] if searches <= len(answers) else []:
            udp.sendto(fill(text).encode(), peer)


DEVICE = '''<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<URLBase>{urlbase}</URLBase>
<device>
 <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
 <friendlyName>Stand-in</friendlyName>
 <serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
  <controlURL>/l3f</controlURL><SCPDURL>/l3f.xml</SCPDURL></service></serviceList>
 <deviceList>
  <device>
   <deviceType>urn:schemas-upnp-org:device:WLANAccessPointDevice:1</deviceType>
   <deviceList><device><deviceType>urn:schemas-upnp-org:device:WLANRadio:1</deviceType></device></deviceList>
  </device>
  <device>
   <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
   <serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
    <controlURL>/common</controlURL><SCPDURL>/common.xml</SCPDURL></service></serviceList>
   <deviceList>
    <device>
     <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
     <manufacturer>{maker}</manufacturer>
     <modelName>Gateway</modelName>
     <modelNumber>7</modelNumber>
     <UDN>{udn}</UDN>
     <serviceList>
{services}
     </serviceList>
    </device>
   </deviceList>
  </device>
 </deviceList>
</device>
</root>
'''

SERVICE = '''      <service><serviceType>{type}</serviceType><serviceId>urn:upnp-org:serviceId:{n}</serviceId>
       <controlURL>{control}</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>{scpd}</SCPDURL></service>'''


def description():
    services = ''.join(SERVICE.format(type=s[0], n=i, control=fill(s[1]), scpd=fill(s[2])) + '\n'
                       for i, s in enumerate(config['services']))
    return DEVICE.format(urlbase=fill(config.get('urlbase', '')), services=services,
                         maker=config.get('maker', 'Stand &amp; Co'),
                         udn=config.get('udn', 'uuid:01234567-89ab-cdef-0123-456789abcdef'))


ENVELOPE = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>{0}</s:Body></s:Envelope>\r\n')

FAULT = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{0}</errorCode>'
         '<errorDescription>scripted</errorDescription></UPnPError></detail></s:Fault>')

scripts = {name: list(steps) for name, steps in config.get('soap', {}).items()}


def answer(action, service):
    steps = scripts.get(action, [])
    step = steps.pop(0) if steps else 'ok'
    if step != 'ok':
        return '500 Internal Server Error', ENVELOPE.format(FAULT.format(step))
    inner = ''
    if action == 'GetExternalIPAddress':
        inner = '<NewExternalIPAddress>%s</NewExternalIPAddress>' % config.get('external', '203.0.113.7')
    elif action == 'GetSpecificPortMappingEntry':
        if 'client' not in config:
            return '500 Internal Server Error', ENVELOPE.format(FAULT.format(714))
        inner = ('<NewInternalPort>3658</NewInternalPort><NewInternalClient>%s</NewInternalClient>'
                 '<NewEnabled>1</NewEnabled><NewPortMappingDescription>other</NewPortMappingDescription>'
                 '<NewLeaseDuration>0</NewLeaseDuration>' % config['client'])
    body = '<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, service, inner, action)
    return '200 OK', ENVELOPE.format(body)


def serve(conn):
    with conn:
        data = b''
        while b'\r\n\r\n' not in data:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        head, body = data.split(b'\r\n\r\n', 1)
        lines = head.decode('latin1').split('\r\n')
        length = 0
        soap_action = ''
        for line in lines[1:]:
            name, _, value = line.partition(':')
            if name.lower() == 'content-length':
                length = int(value)
            if name.lower() == 'soapaction':
                soap_action = value.strip().strip('"')
        while len(body) < length:
            more = conn.recv(65536)
            if not more:
                return
            body += more
        method, path = lines[0].split(' ')[:2]
        say('REQ', method, path)
        for line in lines:
            say('HDR', line)
        say('BODY', body.hex())
        if method == 'GET':
            status, text, kind = '200 OK', description(), 'text/xml'
        else:
            service, _, action = soap_action.partition('#')
            say('ACTION', action, path)
            status, text = answer(action, service)
        reply = text.encode()
        conn.sendall(('HTTP/1.1 %s\r\nContent-Type: text/xml; charset="utf-8"\r\nContent-Length: %d\r\n'
                      'Connection: close\r\n\r\n' % (status, len(reply))).encode() + reply)


threading.Thread(target=ssdp, daemon=True).start()
while True:
    c, _ = tcp.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
