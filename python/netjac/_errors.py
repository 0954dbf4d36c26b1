"""The exceptions of the netjac package."""


class NetjacError(Exception):
    """A call the module refused, or another failure with a ``netjac:`` identifier.

    ``identifier`` is the module's identifier (such as ``"netjac:arraySize"``) and ``message``
    the one-line reason; ``str(error)`` is ``"identifier: message"``.
    """

    def __init__(self, identifier: str, message: str) -> None:
        super().__init__(identifier, message)
        self.identifier = identifier
        self.message = message

    def __str__(self) -> str:
        return "%s: %s" % (self.identifier, self.message)


class DefinitionError(NetjacError, ValueError):
    """A network definition the builder refused; the message starts with the field's JSON path."""
