"""vemo_core.authentication.user.service: the package of the three user services."""

from __future__ import annotations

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
    assert sorted(k for k in vars(package) if not k.startswith("__")) == sorted(package.__all__)
