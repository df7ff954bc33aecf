#!/usr/bin/python3
"""Another implementation of the inbox replies and app-link drops, for tests.

make-reply OPTIONS_JSON   -> {"body": base64, "me": ..., "fingerprint": ...}
    OPTIONS: pub (inbox point, base64url), iid, data, from, at (ms),
    unsigned, break_sig, cert {v, key ("me" or a text), exp, email}
open-reply PRIV IID       (body bytes on stdin) -> {"said": ..., "verified": bool, "fingerprint": ...}
open-drop KEY             (sealed bytes on stdin) -> the bundle's JSON text
relay-key                 -> the test relay's certificate key, base64url
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# Fixed keys: the sender's signing key and the test relay's certificate key.
SENDER_D = 0x3A1F5C0D9B2E4F6A8C7D1E2F3A4B5C6D7E8F9A0B1C2D3E4F5A6B7C8D9E0F1A2B
RELAY_D = 0x1122334455667788990011223344556677889900112233445566778899001122


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64u(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def point(key):
    return key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)


def sign(key, msg):
    r, s = decode_dss_signature(key.sign(msg, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify(pub_bytes, sig, msg):
    try:
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub_bytes)
        if len(sig) != 64:
            return False
        der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        pub.verify(der, msg, ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


def reply_key(secret):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b"\0" * 32, info=b"corvane-reply-e2e").derive(secret)


def fingerprint(pt):
    return base64.b32encode(hashlib.sha256(pt).digest()[:8]).decode().lower()[:8]


def compact(v):
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def make_reply(opts):
    inbox = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unb64u(opts["pub"]))
    sender = ec.derive_private_key(SENDER_D, ec.SECP256R1())
    me = b64u(point(sender))
    if opts.get("unsigned"):
        inner = {"data": opts.get("data")}
        if "from" in opts:
            inner["from"] = opts["from"]
    else:
        said = compact({"at": opts.get("at", 0), "data": opts.get("data"), "from": opts.get("from", "someone")})
        sig = sign(sender, said.encode())
        if opts.get("break_sig"):
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        inner = {"me": me, "said": said, "sig": b64u(sig)}
        cert = opts.get("cert")
        if cert:
            relay = ec.derive_private_key(RELAY_D, ec.SECP256R1())
            c = compact({"v": cert.get("v", 1), "key": me if cert.get("key", "me") == "me" else cert["key"],
                         "exp": cert["exp"], "email": cert["email"]}).encode()
            inner["cert"] = {"c": b64u(c), "s": b64u(sign(relay, c))}
    fresh = ec.generate_private_key(ec.SECP256R1())
    key = reply_key(fresh.exchange(ec.ECDH(), inbox))
    nonce = os.urandom(12)
    sealed = nonce + AESGCM(key).encrypt(nonce, compact(inner).encode(), ("corvane-reply-v1:" + opts["iid"]).encode())
    body = point(fresh) + sealed
    return {"body": base64.b64encode(body).decode(), "me": me, "fingerprint": fingerprint(point(sender))}


def open_reply(priv, iid, body):
    own = ec.derive_private_key(int.from_bytes(unb64u(priv), "big"), ec.SECP256R1())
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), body[:65])
    key = reply_key(own.exchange(ec.ECDH(), peer))
    env = body[65:]
    inner = json.loads(AESGCM(key).decrypt(env[:12], env[12:], ("corvane-reply-v1:" + iid).encode()))
    me = unb64u(inner["me"])
    ok = verify(me, unb64u(inner["sig"]), inner["said"].encode())
    return {"said": json.loads(inner["said"]), "verified": ok, "fingerprint": fingerprint(me)}


def open_drop(key, sealed):
    return AESGCM(unb64u(key)).decrypt(sealed[:12], sealed[12:], b"fqhjzap-ofcnq-t6").decode()


def main():
    cmd = sys.argv[1]
    if cmd == "make-reply":
        print(json.dumps(make_reply(json.loads(sys.argv[2]))))
    elif cmd == "open-reply":
        print(json.dumps(open_reply(sys.argv[2], sys.argv[3], sys.stdin.buffer.read())))
    elif cmd == "open-drop":
        print(open_drop(sys.argv[2], sys.stdin.buffer.read()))
    elif cmd == "relay-key":
        print(json.dumps(b64u(point(ec.derive_private_key(RELAY_D, ec.SECP256R1())))))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
