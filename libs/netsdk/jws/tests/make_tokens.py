# Writes the JWS table: key sets and tokens made by PyJWT and python-jose
# from keys that openssl genpkey made. One JSON object on stdout.
import base64, json, sys
import jwt
from jose import jws as jose_jws
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

folder = sys.argv[1]


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def load(name):
    with open(f"{folder}/{name}.pem", "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def num(value, size=None):
    size = size or (value.bit_length() + 7) // 8
    return b64(value.to_bytes(size, "big"))


def rsa_jwk(key, kid, use="sig"):
    n = key.public_key().public_numbers()
    return {"kty": "RSA", "use": use, "kid": kid, "n": num(n.n), "e": num(n.e)}


def ec_jwk(key, kid, crv, size):
    n = key.public_key().public_numbers()
    return {"kty": "EC", "use": "sig", "kid": kid, "crv": crv, "x": num(n.x, size), "y": num(n.y, size)}


def pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


rsa, rsa2 = load("rsa"), load("rsa2")
p256, p384, p521, ed = load("p256"), load("p384"), load("p521"), load("ed25519")
secret = b"a shared secret of thirty-two b!"
oct_jwk = {"kty": "oct", "use": "sig", "kid": "k1", "k": b64(secret)}
sets = {
    "main": {"keys": [rsa_jwk(rsa, "k1"), ec_jwk(p256, "k1", "P-256", 32), ec_jwk(p384, "p384", "P-384", 48), oct_jwk]},
    "two": {"keys": [rsa_jwk(rsa, "first"), rsa_jwk(rsa2, "second")]},
    "enc": {"keys": [rsa_jwk(rsa, "k1", "enc")]},
}
bad = {
    "p521": {"keys": [rsa_jwk(rsa, "k1"), ec_jwk(p521, "k1", "P-521", 66)]},
    "short_e": {"keys": [dict(rsa_jwk(rsa, "k1"), e=b64(b"\x03"))]},
    "empty_kid": {"keys": [rsa_jwk(rsa, "k1"), dict(oct_jwk, kid="")]},
}
payload = {"sub": "user", "n": 7}
head = {"kid": "k1"}
cases = []


def add(name, keyset, token, expect):
    cases.append({"name": name, "set": keyset, "token": token, "expect": expect})


for alg in ("HS256", "HS384", "HS512"):
    add("pyjwt " + alg, "main", jwt.encode(payload, secret, alg, headers=head), 1)
    add("jose " + alg, "main", jose_jws.sign(payload, secret, headers=head, algorithm=alg), 1)
for alg in ("RS256", "RS384", "RS512", "PS256", "PS384", "PS512"):
    add("pyjwt " + alg, "main", jwt.encode(payload, rsa, alg, headers=head), 1)
for alg in ("RS256", "RS384", "RS512"):
    add("jose " + alg, "main", jose_jws.sign(payload, pem(rsa), headers=head, algorithm=alg), 1)
for alg, key, kid in (("ES256", p256, "k1"), ("ES384", p384, "p384")):
    add("pyjwt " + alg, "main", jwt.encode(payload, key, alg, headers={"kid": kid}), 1)
    add("jose " + alg, "main", jose_jws.sign(payload, pem(key), headers={"kid": kid}, algorithm=alg), 1)

add("alg none", "main", jwt.encode(payload, None, "none", headers=head), 0)
add("EdDSA", "main", jwt.encode(payload, ed, "EdDSA", headers=head), 0)
signing = (b64(json.dumps({"alg": "RS256", "kid": "k1"}).encode()) + "." + b64(b"{}")).encode()
pss = rsa.sign(signing, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
add("RS256 header over PSS", "main", signing.decode() + "." + b64(pss), 0)
add("ES256 by the P-384 key", "main", jwt.encode(payload, p384, "ES256", headers={"kid": "p384"}), 0)
add("ES384 header, kid of the P-256 key", "main", jwt.encode(payload, p384, "ES384", headers=head), 0)
add("kid selects the second", "two", jwt.encode(payload, rsa2, "RS256", headers={"kid": "second"}), 1)
add("second key named first", "two", jwt.encode(payload, rsa2, "RS256", headers={"kid": "first"}), 0)
add("no kid takes the first", "two", jwt.encode(payload, rsa, "RS256"), 1)
add("no kid, second key", "two", jwt.encode(payload, rsa2, "RS256"), 0)
add("unknown kid", "two", jwt.encode(payload, rsa, "RS256", headers={"kid": "third"}), 0)
add("enc-only set", "enc", jwt.encode(payload, rsa, "RS256", headers=head), 0)
hs = jwt.encode(payload, secret, "HS256", headers=head)
first = base64.urlsafe_b64decode(hs.split(".")[2] + "==")[:1]
add("one-byte HS256 signature", "main", hs.rsplit(".", 1)[0] + "." + b64(first), 0)
add("header and payload only", "main", hs.rsplit(".", 1)[0], 0)
add("HS256 with the RSA modulus as secret", "main",
    jwt.encode(payload, base64.urlsafe_b64decode(sets["main"]["keys"][0]["n"] + "=="), "HS256"), 0)

print(json.dumps({"sets": sets, "bad": bad, "cases": cases, "payload": json.dumps(payload, separators=(",", ":"))}))
