#!/usr/bin/env python3
"""Seals live board answers in the private form, as the answering side does:
0x50, the sender's one-time P-256 point (65 bytes, uncompressed), a 12-byte
nonce, then AES-256-GCM under the ECDH shared x coordinate used as the key
as it is, with no additional data.

    board_seal.py > tests/hub/phone/fixtures/board_private.json

writes a board key and answers for the records below, so the hub's opening
is checked against this implementation."""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def seal(board_pub, record):
    one = ec.generate_private_key(ec.SECP256R1())
    shared = one.exchange(ec.ECDH(), board_pub)
    point = one.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint)
    nonce = os.urandom(12)
    sealed = AESGCM(shared).encrypt(nonce, json.dumps(record).encode(), None)
    return base64.b64encode(b"\x50" + point + nonce + sealed).decode()


def main():
    board = ec.generate_private_key(ec.SECP256R1())
    nums = board.private_numbers()
    pub = nums.public_numbers
    sk = {"kty": "EC", "crv": "P-256",
          "x": b64url(pub.x.to_bytes(32, "big")), "y": b64url(pub.y.to_bytes(32, "big")),
          "d": b64url(nums.private_value.to_bytes(32, "big"))}
    records = [
        {"name": "Ana", "items": [{"id": "a1"}, {"id": "a2"}]},
        {"name": "Bo", "paid": {"method": "card", "at": 1765000000000}},
        {"name": "Cy", "state": "ready", "note": "über <b> & 1.5"},
    ]
    answers = [{"record": r, "a": seal(board.public_key(), r)} for r in records]
    # Sealed to another key: it must not open with this board's.
    other = ec.generate_private_key(ec.SECP256R1())
    wrong = {"record": {"name": "elsewhere"}, "a": seal(other.public_key(), {"name": "elsewhere"})}
    json.dump({"sk": sk, "answers": answers, "wrong": wrong}, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
