"""An example host document library that ships kavri inside itself.

kavri and the handler library it loads sit side by side in lorvane/_native/:
``from lorvane._native import kavri``, then ``kavri.unlock()``.
"""

from . import quindle  # noqa: F401
