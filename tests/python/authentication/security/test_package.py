"""The security package: its exports, and what importing it loads."""

from __future__ import annotations

import vemo_core.authentication.security as security
from vemo_core.authentication.security.argon2 import Argon2PasswordHashService
from vemo_core.authentication.security.encryption_manager import EncryptionManager
from vemo_core.authentication.security.hash import PasswordHashService


def test_exports():
    assert security.__all__ == ["PasswordHashService", "Argon2PasswordHashService", "EncryptionManager"]
    assert security.PasswordHashService is PasswordHashService
    assert security.Argon2PasswordHashService is Argon2PasswordHashService
    assert security.EncryptionManager is EncryptionManager


def test_modules_import_on_their_own(run_python):
    code = (
        "import sys\n"
        "import vemo_core.authentication.constants\n"
        "import vemo_core.authentication.common.base64_helper as b\n"
        "from vemo_core.authentication.security import *\n"
        "print(b.encode_base64('x'), 'argon2' in sys.modules, 'cryptography' in sys.modules,\n"
        "      sorted(n for n in sys.modules if n.startswith('vemo_core.authentication.security.')))\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split(" ", 3) == [
        "eA", "True", "True",
        "['vemo_core.authentication.security.argon2', "
        "'vemo_core.authentication.security.encryption_manager', "
        "'vemo_core.authentication.security.hash']\n",
    ]
