"""Message templates shared by the repositories."""

from __future__ import annotations

import logging

import vemo_core.authentication.constants as constants

EXPECTED = {
    "ERROR_LOG_MESSAGE": "An error occurred: %s",
    "INVALID_DATA_FORMAT_QUERY": "Invalid data format for %s query: %s",
    "INVALID_DATA_FORMAT_DELETION": "Invalid data format for %s deletion: %s",
    "CONSTRAINT_OR_DATA_ERROR": "%s constraint or data error: %s",
    "DB_CONNECTION_ERROR_MESSAGE": "Database connection error: {error}",
    "INVALID_QUERY_PARAMETERS": "Invalid {entity} query parameters.",
    "INVALID_DELETION_PARAMETERS": "Invalid {entity} deletion parameters.",
    "INVALID_REVOCATION_PARAMETERS": "Invalid {entity} revocation parameters.",
    "ALREADY_EXISTS_OR_INVALID_DATA": "{entity} already exists or invalid data.",
    "UPDATE_CONSTRAINT_OR_DATA_ERROR": "{entity} update failed due to constraint or data error.",
    "ENTITY_NOT_FOUND": "{entity} not found.",
}


def test_the_module_defines_exactly_the_templates_in_order():
    public = [name for name in vars(constants) if not name.startswith("__")]
    assert public == list(EXPECTED)
    assert {name: getattr(constants, name) for name in EXPECTED} == EXPECTED


def test_named_templates_fill_by_keyword():
    assert constants.INVALID_QUERY_PARAMETERS.format(entity="client") == "Invalid client query parameters."
    assert (constants.ALREADY_EXISTS_OR_INVALID_DATA.format(entity="Client")
            == "Client already exists or invalid data.")
    error = RuntimeError("connection refused")
    assert constants.DB_CONNECTION_ERROR_MESSAGE.format(error=error) == "Database connection error: connection refused"


def test_percent_templates_are_filled_by_the_logger(caplog):
    with caplog.at_level(logging.WARNING):
        logging.warning(constants.CONSTRAINT_OR_DATA_ERROR, "Client creation", ValueError("dup"))
    assert caplog.records[-1].getMessage() == "Client creation constraint or data error: dup"
