"""Key-segment base64 helpers and the encryption of stored secrets against plain Python.

Run: PYTHONPATH=build/dev python bench/bench_security.py

- encode_base64 / decode_base64 against the stdlib's urlsafe_b64encode(...).rstrip(b"=")
  and its decode counterpart (target: at least 3x).
- EncryptionManager.encrypt / decrypt against the same operation written directly on
  cryptography's AESGCM (target: at most +10%); the bare AESGCM call is printed as well,
  to show what the nonce, UTF-8 and base64 steps cost on either side.
"""

from __future__ import annotations

import base64
import os
import sys
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchlib import compare, overhead  # noqa: E402

os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(b"bench-password").decode())
os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(b"bench-salt").decode())

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

from vemo_core.authentication.common.base64_helper import decode_base64, encode_base64  # noqa: E402
from vemo_core.authentication.security import EncryptionManager  # noqa: E402


def py_encode(value) -> str:
    return base64.urlsafe_b64encode(str(value).encode("utf-8")).rstrip(b"=").decode()


def py_decode(text: str) -> str:
    return base64.urlsafe_b64decode(text + "=" * (4 - len(text) % 4)).decode("utf-8")


def main() -> None:
    print("base64 key segments (target >= 3x)")
    ident = str(uuid.uuid4())
    samples = {"uuid text (36 B)": ident, "client name (12 B)": "acme-backend",
               "long name (300 B)": "n" * 300}
    ratios = []
    for label, text in samples.items():
        encoded = encode_base64(text)
        assert encoded == py_encode(text) and decode_base64(encoded) == text
        ratios.append(compare(f"encode_base64 {label}", lambda: encode_base64(text),
                              lambda: py_encode(text), target=">= 3x"))
        ratios.append(compare(f"decode_base64 {label}", lambda: decode_base64(encoded),
                              lambda: py_decode(encoded), target=">= 3x"))
    value = uuid.uuid4()
    ratios.append(compare("encode_base64 UUID object", lambda: encode_base64(value),
                          lambda: py_encode(value), target=">= 3x"))

    print("\nencryption of stored secrets (target <= +10%)")
    manager = EncryptionManager()
    cipher = AESGCM(manager._key)

    def direct_encrypt(text: str) -> str:
        nonce = os.urandom(12)
        return base64.urlsafe_b64encode(nonce + cipher.encrypt(nonce, text.encode("utf-8"), None)).decode()

    def direct_decrypt(blob: str) -> str:
        raw = base64.urlsafe_b64decode(blob.encode("utf-8"))
        return cipher.decrypt(raw[:12], raw[12:], None).decode("utf-8")

    added = []
    for label, secret in {"64 B": "s" * 64, "4 KiB": "s" * 4096}.items():
        blob = manager.encrypt(secret)
        assert direct_decrypt(blob) == secret and manager.decrypt(direct_encrypt(secret)) == secret
        added.append(overhead(f"encrypt {label} vs direct AESGCM", lambda: manager.encrypt(secret),
                              lambda: direct_encrypt(secret)))
        added.append(overhead(f"decrypt {label} vs direct AESGCM", lambda: manager.decrypt(blob),
                              lambda: direct_decrypt(blob)))

        plain = secret.encode()
        nonce = os.urandom(12)
        raw = base64.urlsafe_b64decode(blob)
        overhead(f"  (info) encrypt {label} vs bare AESGCM.encrypt", lambda: manager.encrypt(secret),
                 lambda: cipher.encrypt(nonce, plain, None))
        overhead(f"  (info) decrypt {label} vs bare AESGCM.decrypt", lambda: manager.decrypt(blob),
                 lambda: cipher.decrypt(raw[:12], raw[12:], None))

    print(f"\nslowest base64 speed-up {min(ratios):.2f}x (target >= 3x); "
          f"largest encryption overhead {max(added):+.1f}% (limit +10%)")


if __name__ == "__main__":
    main()
