"""The package of the client services exports the three services."""

from __future__ import annotations

import vemo_core.authentication.client.service as package
from vemo_core.authentication.client.service.client_aware_service import ClientAwareService
from vemo_core.authentication.client.service.create_client_service import CreateClientService
from vemo_core.authentication.client.service.verify_client_service import VerifyClientService


def test_exports():
    assert package.__doc__ == "Services for Client Related."
    assert package.__all__ == ["ClientAwareService", "CreateClientService", "VerifyClientService"]
    assert (package.ClientAwareService, package.CreateClientService, package.VerifyClientService) == (
        ClientAwareService, CreateClientService, VerifyClientService)
