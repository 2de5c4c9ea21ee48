"""Per-board loggers.

Stand-in for the lab's logging module; not part of the deliverables.
"""
import logging

FORMAT = "%(asctime)s %(name)s %(levelname)s %(message)s"


def getLogger(name=None, log_level="INFO"):
    """Answer (created, logger).

    created is True when the logger had no handler and got one now; False
    when it already had handlers (it existed before). The level is set
    either way: a level name in any case, or a number.
    """
    logger = logging.getLogger(name)
    level = log_level.upper() if isinstance(log_level, str) else log_level
    logger.setLevel(level)
    if logger.handlers:
        return False, logger
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter(FORMAT))
    logger.addHandler(handler)
    return True, logger
