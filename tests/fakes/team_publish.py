#!/usr/bin/env python3
"""Makes one team app version as a publishing device would, on python3-cryptography.

`version(...)` gives what the team depot keeps for a version: the canonical
JSON text of the signed manifest, its signature, the publisher's public
signing key, the zip archive encrypted under a fresh content key, and that
key sealed to each device, plus the unsigned manifest copy and size the
catalog shows. `tamper` breaks one thing on purpose, for refusal tests:
  "ct_byte"        one byte of the encrypted archive changed
  "manifest_byte"  one byte of the signed text changed after signing
  "grant_member"   the devices' keys sealed as if to this other member id
  "extra_entry"    a file in the archive that the manifest does not list
  "missing_file"   a file the manifest lists, left out of the archive
  "bad_hash"       the digest of this file in the manifest is wrong
  "no_grant"       no key sealed to any device
  "other_sign"     another key offered as the publisher's (the signature stays)
"""
import hashlib
import io
import json
import os
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import team_check  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

DEPOT = "tessary-team-depot-v1"


def depot_aad(team, app, version, member=""):
    text = "%s|%s|%s|%d" % (DEPOT, team, app, version)
    return (text + "|" + member if member else text).encode()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def seal_key(team, app, version, member, pub, content_key):
    aad = depot_aad(team, app, version, member)
    # The grant's HKDF info and GCM additional data are both the depot text.
    one_time = team_check.ec.generate_private_key(team_check.ec.SECP256R1())
    secret = one_time.exchange(team_check.ec.ECDH(), team_check.public_key(pub))
    key = team_check.HKDF(algorithm=team_check.hashes.SHA256(), length=32, salt=DEPOT.encode(),
                          info=aad).derive(secret)
    nonce = os.urandom(12)
    ct = AESGCM(key).encrypt(nonce, content_key, aad)
    return {"epk": team_check.jwk_of(one_time.public_key()), "iv": team_check.b64u(nonce),
            "ct": team_check.b64u(ct)}


def version(team, app, number, files, signing_key, publisher, devices, permissions=(), hosts=(),
            python="none", icon="🗒️", name="", notes="", host="", host_pub=None, tamper=None):
    """files: {path: bytes}; signing_key: JWK with d; publisher: {"member","device"};
    devices: [{"member","pub"}]."""
    tamper = tamper or {}
    listed = dict(files)
    packed = dict(files)
    if "extra_entry" in tamper:
        packed[tamper["extra_entry"]] = b"// not signed\n"
    if "missing_file" in tamper:
        packed.pop(tamper["missing_file"], None)
    entries = []
    for path, data in listed.items():
        digest = hashlib.sha256(data).hexdigest()
        if tamper.get("bad_hash") == path:
            digest = hashlib.sha256(data + b"!").hexdigest()
        entries.append({"path": path, "sha256": digest, "size": len(data)})
    manifest = {
        "app": app, "version": number, "name": name or app, "files": entries,
        "permissions": list(permissions), "hosts": list(hosts), "python": python,
        "icon": icon, "publisher": publisher, "notes": notes, "time": int(time.time()),
    }
    if python == "shared":
        manifest["host"] = host
        manifest["host_pub"] = host_pub
    signed = canonical(manifest)
    signature = team_check.sign(signed, signing_key)
    if tamper.get("manifest_byte"):
        signed = signed.replace(b'"name":"', b'"name":"X', 1)

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in packed.items():
            z.writestr(path, data)
    archive = buf.getvalue()
    content_key = os.urandom(32)
    nonce = os.urandom(12)
    ct = bytearray(AESGCM(content_key).encrypt(nonce, archive, depot_aad(team, app, number)))
    if tamper.get("ct_byte"):
        ct[len(ct) // 2] ^= 0x01
    keys = {}
    if not tamper.get("no_grant"):
        for d in devices:
            as_member = tamper.get("grant_member") or d["member"]
            keys[d["member"]] = seal_key(team, app, number, as_member, d["pub"], content_key)
    sign_pub = {k: signing_key[k] for k in ("kty", "crv", "x", "y")}
    if tamper.get("other_sign"):
        sign_pub = team_check.jwk_of(team_check.ec.generate_private_key(team_check.ec.SECP256R1()).public_key())
    unsigned = {k: manifest[k] for k in ("name", "permissions", "hosts", "python", "notes", "time", "icon",
                                         "publisher")}
    return {
        "signed": signed.decode(), "signature": signature, "sign": sign_pub,
        "bundle": {"iv": team_check.b64u(nonce), "ct": team_check.b64u(bytes(ct))},
        "keys": keys, "manifest": unsigned, "size": len(archive),
    }
