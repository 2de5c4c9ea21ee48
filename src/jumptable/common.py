"""Opcodes of the jump-table operations.

Stand-in for the lab's jump-table constants; not part of the deliverables.
Values are this stand-in's own; callers compare them by equality only.
"""

OP_IDLE = 1
OP_END = 2
OP_FIBER = 3
OP_NOP = 4
OP_TRIG = 5
OP_JUMP = 6
