"""Polls a condition that another thread makes true, up to a time limit."""
import time


def wait_until(pred, limit=10.0):
    """True once `pred()` holds (checked every 10 ms), False if it still does
    not after `limit` seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return pred()
