#!/usr/bin/env python3
"""Writes key_vectors.txt: key ids, key codes and verification codes computed
with Python's hashlib, independently of the library's own BLAKE2b."""
import hashlib

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def key_code(pub):
    kid = hashlib.blake2b(b"zavizuviru-key-id-v1" + pub, digest_size=16).digest()
    v = int.from_bytes(kid[:5], "big")
    s = "".join(ALPHABET[(v >> (35 - 5 * i)) & 31] for i in range(8))
    return kid, s[:4] + "-" + s[4:]


def verify_code(a, b):
    d = hashlib.blake2b(b"zavizuviru verify v1" + a + b, digest_size=64).digest()
    v = ((d[0] << 12) | (d[1] << 4) | (d[2] >> 4)) % 1000000
    s = "%06d" % v
    return s[:3] + " " + s[3:]


keys = [bytes([i]) * 32 for i in range(0, 256, 37)] + [bytes(range(32)), bytes(range(32, 64))]
with open("key_vectors.txt", "w") as f:
    f.write("# public_key key_id key_code\n")
    for k in keys:
        kid, code = key_code(k)
        f.write("id %s %s %s\n" % (k.hex(), kid.hex(), code))
    f.write("# key_a key_b verify_code (with the space as '_')\n")
    for a, b in zip(keys, keys[1:] + keys[:1]):
        f.write("verify %s %s %s\n" % (a.hex(), b.hex(), verify_code(a, b).replace(" ", "_")))
