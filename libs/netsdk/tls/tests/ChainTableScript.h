/*
 * Builds the certificates from small helpers: tlv and seq wrap bytes as DER, the extension helpers
 * build on them, cert assembles and signs one certificate, and add writes the files of a case and
 * queues its line. chain3 makes a root, an intermediate and a leaf that fit together, and a case
 * replaces the parts it is about. key keeps one key per kind and role, so the cases share keys
 * within a run, while a new run makes new ones. cases.txt is written last, so in a fresh folder it
 * exists only if the script ran to its end.
 */
#pragma once
// The chain table's generator: a python3-cryptography program that writes
// certificate chains (DER built by hand, so that malformed and unusual forms
// can be made) and a line per case into the folder it is given:
// label|host|time|rule|root files|chain files (leaf first, as sent).
namespace tlstest {

// The raw string passes the backslashes on to Python unchanged; the script must not contain the
// closing mark itself. In ku, digitalSignature with keyEncipherment gives 0xA000, cut to the byte
// 0xA0 with 5 unused bits. digest counts for RSA issuer keys alone, so the SHA-1 and MD5 cases set
// rk or ik to rsa. The fixed default time lies after the end of leaf-expired and before the start
// of leaf-not-yet-valid. blocklist.spki hashes the shared p384 leaf key, so it matches the p384
// leaves of the kinds cases too.
inline constexpr const char* kChainTableScript = R"PY(
import sys, os, hashlib
from cryptography.hazmat.primitives.asymmetric import rsa, ec, ed25519, padding
from cryptography.hazmat.primitives import hashes, serialization
from cryptography import x509 as cx

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

def tlv(tag, body):
    n = len(body)
    if n < 0x80: head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + body
def seq(*items): return tlv(0x30, b''.join(items))
def oid(text):
    parts = [int(p) for p in text.split('.')]
    body = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        enc = [p & 0x7f]; p >>= 7
        while p: enc.insert(0, 0x80 | (p & 0x7f)); p >>= 7
        body += bytes(enc)
    return tlv(0x06, body)
def integer(v):
    b = v.to_bytes(max(1, (v.bit_length() + 8) // 8), 'big')
    return tlv(0x02, b)
def bits(data, unused=0): return tlv(0x03, bytes([unused]) + data)

KEYS = {}
def key(kind, role):
    k = (kind, role)
    if k not in KEYS:
        if kind == 'rsa': KEYS[k] = rsa.generate_private_key(65537, 2048)
        elif kind == 'p256': KEYS[k] = ec.generate_private_key(ec.SECP256R1())
        elif kind == 'p384': KEYS[k] = ec.generate_private_key(ec.SECP384R1())
        else: KEYS[k] = ed25519.Ed25519PrivateKey.generate()
    return KEYS[k]

def spki(k): return k.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
def skid(k): return cx.SubjectKeyIdentifier.from_public_key(k.public_key()).digest

def sigalg(k, digest):
    if isinstance(k, rsa.RSAPrivateKey):
        o = {'md5': '1.2.840.113549.1.1.4', 'sha1': '1.2.840.113549.1.1.5', 'sha256': '1.2.840.113549.1.1.11'}[digest]
        return seq(oid(o), tlv(0x05, b''))
    if isinstance(k, ec.EllipticCurvePrivateKey):
        return seq(oid('1.2.840.10045.4.3.3' if k.curve.key_size == 384 else '1.2.840.10045.4.3.2'))
    return seq(oid('1.3.101.112'))
def sign(k, tbs, digest):
    if isinstance(k, rsa.RSAPrivateKey):
        h = {'md5': hashes.MD5(), 'sha1': hashes.SHA1(), 'sha256': hashes.SHA256()}[digest]
        return k.sign(tbs, padding.PKCS1v15(), h)
    if isinstance(k, ec.EllipticCurvePrivateKey):
        return k.sign(tbs, ec.ECDSA(hashes.SHA384() if k.curve.key_size == 384 else hashes.SHA256()))
    return k.sign(tbs)

CN, O, C, DC, SN = '2.5.4.3', '2.5.4.10', '2.5.4.6', '0.9.2342.19200300.100.1.25', '2.5.4.5'
def name(*rdns):  # (oid, tag, text)
    return seq(*[tlv(0x31, seq(oid(o), tlv(t, v.encode('latin-1') if isinstance(v, str) else v))) for o, t, v in rdns])
def simple(cn): return name((O, 0x0c, 'Quarn Chain Test'), (CN, 0x0c, cn))

def ext(o, value, critical=False):
    return seq(oid(o), tlv(0x01, b'\xff') if critical else b'', tlv(0x04, value))
def bc(ca, pathlen=None, critical=True):
    body = (tlv(0x01, b'\xff') if ca else b'') + (integer(pathlen) if pathlen is not None else b'')
    return ext('2.5.29.19', seq(body) if True else b'', critical)
def ku(*names, critical=True):
    order = ['digitalSignature', 'nonRepudiation', 'keyEncipherment', 'dataEncipherment', 'keyAgreement',
             'keyCertSign', 'cRLSign']
    v = 0
    for n in names: v |= 1 << (15 - order.index(n))
    data = v.to_bytes(2, 'big')
    if data[1] == 0: data = data[:1]
    last = data[-1]; unused = 0
    while unused < 7 and not (last >> unused) & 1: unused += 1
    return ext('2.5.29.15', bits(data, unused), critical)
EKU_OIDS = {'server': '1.3.6.1.5.5.7.3.1', 'client': '1.3.6.1.5.5.7.3.2', 'code': '1.3.6.1.5.5.7.3.3', 'any': '2.5.29.37.0'}
def eku(*names): return ext('2.5.29.37', seq(*[oid(EKU_OIDS[n]) for n in names]))
def san(*names):
    items = []
    for n in names:
        if n.startswith('IP:'): items.append(tlv(0x87, bytes(int(x) for x in n[3:].split('.'))))
        else: items.append(tlv(0x82, n.encode()))
    return ext('2.5.29.17', seq(*items))
def nc(permitted=(), excluded=()):
    def trees(tag, names):
        items = []
        for n in names:
            if n.startswith('IP:'):
                net, mask = n[3:].split('/')
                m = (0xffffffff << (32 - int(mask))) & 0xffffffff
                items.append(seq(tlv(0x87, bytes(int(x) for x in net.split('.')) + m.to_bytes(4, 'big'))))
            else: items.append(seq(tlv(0x82, n.encode())))
        return tlv(tag, b''.join(items)) if items else b''
    return ext('2.5.29.30', seq(trees(0xa0, permitted) + trees(0xa1, excluded)), True)
def ski(k): return ext('2.5.29.14', tlv(0x04, skid(k)))
def aki(k): return ext('2.5.29.35', seq(tlv(0x80, skid(k))))

SERIAL = [100]
def cert(k, issuer_key, subject, issuer, exts, before='240101000000Z', after='340101000000Z', digest='sha256',
         aki_ski=True):
    SERIAL[0] += 1
    def time(t): return tlv(0x17 if len(t) == 13 and t[-1] == 'Z' and t[:2].isdigit() and not t.startswith('99') else 0x18, t.encode()) if not isinstance(t, tuple) else tlv(t[0], t[1].encode())
    all_exts = list(exts)
    if aki_ski:
        all_exts.append(ski(k))
        if issuer_key is not k: all_exts.append(aki(issuer_key))
    tbs = seq(tlv(0xa0, integer(2)), integer(SERIAL[0]), sigalg(issuer_key, digest), issuer,
              seq(time(before), time(after)), subject, spki(k),
              tlv(0xa3, seq(*all_exts)) if all_exts else b'')
    return seq(tbs, sigalg(issuer_key, digest), bits(sign(issuer_key, tbs, digest)))

def pem(der):
    import base64
    b = base64.encodebytes(der).decode().replace('\n', '')
    return '-----BEGIN CERTIFICATE-----\n' + '\n'.join(b[i:i + 64] for i in range(0, len(b), 64)) + '\n-----END CERTIFICATE-----\n'

CA_EXTS = lambda pathlen=None: [bc(True, pathlen), ku('keyCertSign', 'cRLSign')]
LEAF_EXTS = lambda host='www.example.test': [bc(False, critical=False), ku('digitalSignature', 'keyEncipherment'), eku('server'), san(host)]

cases = []
def add(label, host, roots, chain, rule='-', attime=None):
    files = []
    for i, der in enumerate(roots):
        f = '%s.root%d.pem' % (label, i); open(os.path.join(out, f), 'w').write(pem(der)); files.append(f)
    chainfiles = []
    for i, der in enumerate(chain):
        f = '%s.c%d.pem' % (label, i); open(os.path.join(out, f), 'w').write(pem(der)); chainfiles.append(f)
    cases.append('|'.join([label, host, str(attime or 1780272000), rule, ','.join(files), ','.join(chainfiles)]))

def chain3(label, rk='p256', ik='p256', lk='p256', root_exts=None, inter_exts=None, leaf_exts=None, host='www.example.test',
           rule='-', root_name=None, inter_issuer=None, leaf_issuer=None, root_times=None, leaf_times=None, extra=(),
           order=None, root_digest='sha256', leaf_digest='sha256', leaf_subject=None, attime=None):
    r, i, l = key(rk, 'root'), key(ik, 'inter'), key(lk, 'leaf')
    rname = root_name or simple('Chain Root')
    iname = simple('Chain Intermediate')
    rt = root_times or {}
    root = cert(r, r, rname, rname, CA_EXTS() if root_exts is None else root_exts, digest=root_digest, **rt)
    inter = cert(i, r, iname, inter_issuer or rname, CA_EXTS() if inter_exts is None else inter_exts)
    lt = leaf_times or {}
    leaf = cert(l, i, leaf_subject or simple('leaf'), leaf_issuer or iname,
                LEAF_EXTS(host) if leaf_exts is None else leaf_exts, digest=leaf_digest, **lt)
    chain = [leaf, inter] + list(extra)
    add(label, host, [root], chain, rule, attime)

# Every key kind at every level.
for rk, ik, lk in [('rsa', 'rsa', 'rsa'), ('p256', 'p256', 'p256'), ('p384', 'p384', 'p384'), ('ed', 'ed', 'ed'),
                   ('rsa', 'p384', 'ed'), ('ed', 'rsa', 'p256'), ('p384', 'ed', 'rsa'), ('p256', 'rsa', 'p384')]:
    chain3('kinds-%s-%s-%s' % (rk, ik, lk), rk, ik, lk)
# 1: keyUsage and extKeyUsage.
chain3('root-ku-without-keycertsign', root_exts=[bc(True), ku('digitalSignature', 'cRLSign')])
chain3('inter-ku-without-keycertsign', inter_exts=[bc(True), ku('digitalSignature')])
chain3('leaf-eku-client-only', leaf_exts=[ku('digitalSignature'), eku('client'), san('www.example.test')])
chain3('inter-eku-codesigning', inter_exts=CA_EXTS() + [eku('code')])
chain3('inter-eku-server', inter_exts=CA_EXTS() + [eku('server', 'client')])
chain3('leaf-ku-keycertsign-only', leaf_exts=[ku('keyCertSign'), san('www.example.test')])
chain3('leaf-ku-keyagreement-ec', leaf_exts=[ku('keyAgreement'), san('www.example.test')])
chain3('leaf-eku-server-and-client', leaf_exts=[eku('client', 'server'), san('www.example.test')])
chain3('leaf-eku-any', leaf_exts=[eku('any'), san('www.example.test')], rule='any-eku')
chain3('leaf-without-ku-eku', leaf_exts=[san('www.example.test')])
# 2: criticality and name constraints.
chain3('leaf-unknown-critical', leaf_exts=LEAF_EXTS() + [ext('1.3.6.1.4.1.99999.1', tlv(0x05, b''), True)])
chain3('inter-unknown-critical', inter_exts=CA_EXTS() + [ext('1.3.6.1.4.1.99999.1', tlv(0x05, b''), True)])
chain3('leaf-critical-policies', leaf_exts=LEAF_EXTS() + [ext('2.5.29.32', seq(seq(oid('2.23.140.1.2.1'))), True)])
chain3('leaf-unknown-noncritical', leaf_exts=LEAF_EXTS() + [ext('1.3.6.1.4.1.99999.1', tlv(0x05, b''))])
chain3('root-nc-host-outside', root_exts=CA_EXTS() + [nc(permitted=['example.test'])], host='www.other.test')
chain3('root-nc-host-inside', root_exts=CA_EXTS() + [nc(permitted=['example.test'])])
chain3('inter-nc-excluded', inter_exts=CA_EXTS() + [nc(excluded=['bad.example.test'])], host='bad.example.test')
chain3('inter-nc-excluded-other', inter_exts=CA_EXTS() + [nc(excluded=['bad.example.test'])])
chain3('inter-nc-dot-subtree', inter_exts=CA_EXTS() + [nc(permitted=['.example.test'])], host='example.test')
chain3('inter-nc-ip-outside', inter_exts=CA_EXTS() + [nc(permitted=['example.test', 'IP:10.0.0.0/8'])],
       leaf_exts=LEAF_EXTS()[:3] + [san('www.example.test', 'IP:192.168.1.1')])
chain3('inter-nc-ip-inside', inter_exts=CA_EXTS() + [nc(permitted=['example.test', 'IP:10.0.0.0/8'])],
       leaf_exts=LEAF_EXTS()[:3] + [san('www.example.test', 'IP:10.1.2.3')])
chain3('root-nc-common-name', root_exts=CA_EXTS() + [nc(permitted=['example.test'])],
       leaf_exts=[ku('digitalSignature')], leaf_subject=simple('www.other.test'), host='www.other.test')
chain3('inter-nc-other-san-name', inter_exts=CA_EXTS() + [nc(permitted=['example.test'])],
       leaf_exts=LEAF_EXTS()[:3] + [san('www.example.test', 'www.other.test')])
# 3: duplicate extensions.
chain3('leaf-duplicate-bc', leaf_exts=LEAF_EXTS() + [bc(False, critical=False)])
chain3('leaf-duplicate-san', leaf_exts=LEAF_EXTS() + [san('www.example.test')])
chain3('leaf-duplicate-ku', leaf_exts=LEAF_EXTS() + [ku('digitalSignature')])
chain3('inter-duplicate-bc', inter_exts=CA_EXTS() + [bc(True)])
# 4: times as DER writes them.
for label, after in [('short-utctime', (0x17, '3512312359Z')), ('utctime-offset', (0x17, '351231235959+0000')),
                     ('generalized-fraction', (0x18, '20351231235959.123Z')), ('month-13', (0x17, '351331235959Z')),
                     ('letters', (0x17, 'ABCDEFGHIJKLZ')), ('generalized-9999', (0x18, '99991231235959Z')),
                     ('generalized-2040', (0x18, '20401231235959Z'))]:
    chain3('leaf-notafter-' + label, leaf_times={'after': after})
chain3('leaf-expired', leaf_times={'after': '250101000000Z'})
chain3('leaf-not-yet-valid', leaf_times={'before': '270101000000Z'})
chain3('root-expired', root_times={'after': '250101000000Z'})
chain3('root-ends-first', root_times={'after': '300101000000Z'})
# 5: names compared whole.
chain3('issuer-extra-dc', inter_issuer=name((DC, 0x16, 'test'), (O, 0x0c, 'Quarn Chain Test'), (CN, 0x0c, 'Chain Root')))
chain3('issuer-extra-serial', inter_issuer=name((O, 0x0c, 'Quarn Chain Test'), (CN, 0x0c, 'Chain Root'), (SN, 0x13, '7')))
chain3('long-cn-differs-after-64', root_name=simple('R' * 70 + 'a'), inter_issuer=simple('R' * 70 + 'b'))
chain3('long-cn-equal', root_name=simple('R' * 70 + 'a'))
chain3('issuer-case-and-spaces', inter_issuer=name((O, 0x0c, '  QUARN chain   TEST'), (CN, 0x0c, 'chain root')))
chain3('issuer-printable-for-utf8', inter_issuer=name((O, 0x13, 'Quarn Chain Test'), (CN, 0x13, 'Chain Root')))
# 6: an extra expired certificate behind the path.
stranger = key('p256', 'stranger')
old = cert(stranger, stranger, simple('Old Stranger'), simple('Old Stranger'), CA_EXTS(), after='200101000000Z')
chain3('extra-expired-behind', extra=[old])
# 7: pathLenConstraint.
chain3('root-pathlen-0', root_exts=[bc(True, 0), ku('keyCertSign', 'cRLSign')])
chain3('root-pathlen-1', root_exts=[bc(True, 1), ku('keyCertSign', 'cRLSign')])
# 8: weak self-signatures of anchors; weak signatures of what they sign.
chain3('root-sha1-self-signed', rk='rsa', root_digest='sha1')
chain3('root-md5-self-signed', rk='rsa', root_digest='md5')
chain3('leaf-signed-sha1', ik='rsa', leaf_digest='sha1', rule='weak-digest')
# 9: order, case, common name beside IP addresses.
r, i1, i2, l = key('p256', 'root'), key('p384', 'inter'), key('p256', 'inter2'), key('p256', 'leaf')
rn, n1, n2 = simple('Chain Root'), simple('Upper Intermediate'), simple('Lower Intermediate')
root = cert(r, r, rn, rn, CA_EXTS())
upper = cert(i1, r, n1, rn, CA_EXTS())
lower = cert(i2, i1, n2, n1, CA_EXTS())
leaf = cert(l, i2, simple('leaf'), n2, LEAF_EXTS())
add('intermediates-in-order', 'www.example.test', [root], [leaf, lower, upper])
add('intermediates-out-of-order', 'www.example.test', [root], [leaf, upper, lower])
add('inter-pathlen-0-above-another', 'www.example.test', [root],
    [cert(l, i2, simple('leaf'), n2, LEAF_EXTS()), cert(i2, i1, n2, n1, CA_EXTS()),
     cert(i1, r, n1, rn, [bc(True, 0), ku('keyCertSign')])])
chain3('cn-beside-ip-only-san', leaf_exts=[ku('digitalSignature'), san('IP:127.0.0.1')], leaf_subject=simple('www.example.test'))
chain3('cn-beside-dns-san', leaf_exts=[ku('digitalSignature'), san('other.example.test')], leaf_subject=simple('www.example.test'))
chain3('wrong-host', host='www.example.test', leaf_exts=LEAF_EXTS('other.example.test'))
# The project's own rules.
chain3('partial-wildcard', leaf_exts=LEAF_EXTS()[:3] + [san('w*.example.test')], rule='partial-wildcard')
chain3('nul-in-organisation', leaf_subject=name((O, 0x0c, 'Quarn\0Test'), (CN, 0x0c, 'leaf')), rule='nul-in-name')
chain3('name-beyond-record', leaf_subject=name((O, 0x0c, 'O' * 1100), (CN, 0x0c, 'leaf')), rule='record-size')
chain3('blocklisted-leaf-key', lk='p384', rule='blocklist')
sl = key('p256', 'self')
selfleaf = cert(sl, sl, simple('www.example.test'), simple('www.example.test'), LEAF_EXTS())
add('self-signed-leaf-as-anchor', 'www.example.test', [selfleaf], [selfleaf], 'anchor-ca')
open(os.path.join(out, 'blocklist.spki'), 'wb').write(hashlib.sha256(spki(key('p384', 'leaf'))).digest())
open(os.path.join(out, 'cases.txt'), 'w').write('\n'.join(cases) + '\n')
)PY";

}  // namespace tlstest
