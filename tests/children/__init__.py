"""Programs the cross-process tests start as child processes.

Each module is a program of its own; run one by hand from the repository root with
`python -m tests.children.<module> ARGS` (its docstring gives the arguments).
"""
