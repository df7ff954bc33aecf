#!/usr/bin/env python3
"""An independent check of the program's team cryptography, on python3-cryptography.

Reads one JSON request on stdin and writes one JSON answer on stdout:
  {"op":"open","label":..,"aad_hex":..,"key":<JWK with d>,"sealed":{epk,iv,ct}} -> {"message_hex":..}
  {"op":"seal","label":..,"aad_hex":..,"message_hex":..,"key":<public JWK>}    -> {"sealed":{..}}
  {"op":"seal_with","label":..,"aad_hex":..,"message_hex":..,"key":..,"one_time_d_hex":..,"nonce_hex":..}
  {"op":"verify","bytes_hex":..,"signature":..,"key":<public JWK>}             -> {"ok":bool}
  {"op":"sign","bytes_hex":..,"key":<JWK with d>}                               -> {"signature":..}
  {"op":"emoji","team":..,"member":..,"key":<public JWK>}                       -> {"emoji":..}
  {"op":"key"}                                                                  -> {"key":<JWK with d>}
A failure answers {"error": text}. The team service stand-in imports it too.
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# The table of the verification emoji; every device of a team uses the same.
EMOJI = [
    "🐶", "🐱", "🐭", "🐹", "🐰", "🦊", "🐻", "🐼",
    "🐨", "🐯", "🦁", "🐮", "🐷", "🐸", "🐵", "🐔",
    "🐧", "🐦", "🐤", "🦆", "🦉", "🐴", "🦄", "🐝",
    "🐛", "🦋", "🐌", "🐞", "🐢", "🐍", "🐙", "🦀",
    "🐠", "🐬", "🐳", "🦈", "🐊", "🐘", "🦒", "🐪",
    "🌵", "🌲", "🌻", "🍄", "🌙", "🌈", "🔥", "🍎",
    "🍌", "🍇", "🍓", "🍒", "🍍", "🥕", "🌽", "🍕",
    "🍩", "🎂", "🎈", "🎁", "🔑", "🔔", "🚀", "🚲",
]
assert len(EMOJI) == 64 and all(len(e) == 1 for e in EMOJI)


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64u(s):
    s = s.rstrip("=")
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def public_key(jwk):
    x = int.from_bytes(unb64u(jwk["x"]), "big")
    y = int.from_bytes(unb64u(jwk["y"]), "big")
    return ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()


def private_key(jwk):
    return ec.derive_private_key(int.from_bytes(unb64u(jwk["d"]), "big"), ec.SECP256R1())


def jwk_of(key, private=False):
    n = key.public_key().public_numbers() if private else key.public_numbers()
    out = {"kty": "EC", "crv": "P-256", "x": b64u(n.x.to_bytes(32, "big")), "y": b64u(n.y.to_bytes(32, "big"))}
    if private:
        out["d"] = b64u(key.private_numbers().private_value.to_bytes(32, "big"))
    return out


def box_key(own, peer, label, aad):
    secret = own.exchange(ec.ECDH(), peer)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=label.encode(), info=aad).derive(secret)


def seal(label, aad, message, recipient, one_time=None, nonce=None):
    one_time = one_time or ec.generate_private_key(ec.SECP256R1())
    nonce = nonce or __import__("os").urandom(12)
    key = box_key(one_time, public_key(recipient), label, aad)
    ct = AESGCM(key).encrypt(nonce, message, aad)
    return {"epk": jwk_of(one_time.public_key()), "iv": b64u(nonce), "ct": b64u(ct)}


def open_sealed(label, aad, own, sealed):
    key = box_key(private_key(own), public_key(sealed["epk"]), label, aad)
    return AESGCM(key).decrypt(unb64u(sealed["iv"]), unb64u(sealed["ct"]), aad)


def sign(data, jwk):
    der = private_key(jwk).sign(data, ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der)
    return b64u(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def verify(data, signature, jwk):
    raw = unb64u(signature)
    if len(raw) != 64:
        return False
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        public_key(jwk).verify(der, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def emoji(team, member, jwk):
    key = json.dumps({"crv": jwk["crv"], "kty": jwk["kty"], "x": jwk["x"], "y": jwk["y"]}, separators=(",", ":"))
    digest = hashlib.sha256(("tessary-team-verify|" + team + "|" + member + "|" + key).encode()).digest()
    return " ".join(EMOJI[b & 0x3F] for b in digest[:4])


def answer(req):
    op = req["op"]
    aad = bytes.fromhex(req.get("aad_hex", ""))
    if op == "open":
        return {"message_hex": open_sealed(req["label"], aad, req["key"], req["sealed"]).hex()}
    if op == "seal":
        return {"sealed": seal(req["label"], aad, bytes.fromhex(req["message_hex"]), req["key"])}
    if op == "seal_with":
        one_time = ec.derive_private_key(int(req["one_time_d_hex"], 16), ec.SECP256R1())
        return {"sealed": seal(req["label"], aad, bytes.fromhex(req["message_hex"]), req["key"], one_time,
                               bytes.fromhex(req["nonce_hex"]))}
    if op == "verify":
        return {"ok": verify(bytes.fromhex(req["bytes_hex"]), req["signature"], req["key"])}
    if op == "sign":
        return {"signature": sign(bytes.fromhex(req["bytes_hex"]), req["key"])}
    if op == "emoji":
        return {"emoji": emoji(req["team"], req["member"], req["key"])}
    if op == "key":
        return {"key": jwk_of(ec.generate_private_key(ec.SECP256R1()), private=True)}
    return {"error": "unknown op " + op}


if __name__ == "__main__":
    try:
        out = answer(json.load(sys.stdin))
    except (InvalidTag, ValueError, KeyError) as e:
        out = {"error": type(e).__name__ + ": " + str(e)}
    sys.stdout.write(json.dumps(out, ensure_ascii=False))
