"""The shared configuration mapping (stand-in).

``configuration`` is a plain dict read with ``get(key, default)``; tests set
keys on it and remove them again.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

configuration = {}
