"""A context fetch that costs one call: the same object every time, whose
``this`` is already an int (the address of a live object)."""


class _Context:
    __slots__ = ("this",)

    def __init__(self, this):
        self.this = this


_context = _Context(0)
_context.this = id(_context)


def internal_context_get():
    return _context
