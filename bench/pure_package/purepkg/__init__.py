from ._main import solve
