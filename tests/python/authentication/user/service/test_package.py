"""vemo_core.authentication.user.service: the package of the three user services."""

from __future__ import annotations

import types

import vemo_core.authentication.user.service as package
from vemo_core.authentication.user.service.authentication_service import AuthenticateUserService
from vemo_core.authentication.user.service.create_user_service import CreateUserService
from vemo_core.authentication.user.service.get_user_service import GetUserService


def test_exports():
    assert package.__doc__ == "User services."
    assert package.__all__ == ["AuthenticateUserService", "CreateUserService", "GetUserService"]
    assert package.AuthenticateUserService is AuthenticateUserService
    assert package.CreateUserService is CreateUserService
    assert package.GetUserService is GetUserService
    # Besides the imported submodules, which the import system binds on the package.
    own = sorted(k for k, v in vars(package).items()
                 if not k.startswith("__") and not isinstance(v, types.ModuleType))
    assert own == sorted(package.__all__)
