"""The interpreter exits cleanly while another thread is in C++ with the GIL
released: such a thread must not take the interpreter down with it."""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import socket, threading, time
    from src.infrastructure import config
    from src.infrastructure.datagramsocket import DatagramSocket
    board_ip, host_ip = config.QueryHostIp("AWG1"), config.GetNetifIP()
    s = DatagramSocket(board_ip, 0, host_ip)
    port = s._DatagramSocket__sendsock.getsockname()[1]
    threading.Thread(target=s.recv_by_type, args=(70, 60), daemon=True).start()
    # wrong-length packets from the board's address keep the waiting thread
    # dropping and re-taking the GIL, so it wakes during finalisation
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind((board_ip, 10000))
    def flood():
        while True:
            board.sendto(bytes(10), (host_ip, port))
    threading.Thread(target=flood, daemon=True).start()
    time.sleep(0.05)
    print("main done", flush=True)
""")


def test_exit_while_a_daemon_thread_waits_for_a_reply():
    for _ in range(10):
        p = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60)
        assert (p.returncode, p.stdout, p.stderr) == (0, "main done\n", "")


NATIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "native")
CALLBACK_SCRIPT = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, sys.argv[2])
    import tesk_selftest as t
    class Sleeper:
        def __call__(self, *args, **kwargs):
            while True:
                time.sleep(0.001)
        __format__ = __call__
    sleeper = Sleeper()
    threading.Thread(target=getattr(t, sys.argv[1]), args=(sleeper,), daemon=True).start()
    time.sleep(0.05)
    print("main done", flush=True)
""")


@pytest.mark.parametrize("method", ["call", "call_raw", "logger_pair", "format_with"])
def test_exit_while_a_daemon_thread_runs_a_callback_of_a_method(method):
    # The callback gives the GIL up and takes it back again and again; at
    # exit CPython ends the thread inside it, and the unwind must stop before
    # it reaches C++ frames that would touch Python or swallow it.
    for _ in range(10):
        p = subprocess.run([sys.executable, "-c", CALLBACK_SCRIPT, method, NATIVE], capture_output=True, text=True, timeout=60)
        assert (p.returncode, p.stdout, p.stderr) == (0, "main done\n", "")


DEL_SCRIPT = textwrap.dedent("""
    import socket, sys
    sys.path.insert(0, sys.argv[1])
    import tesk_selftest as t
    class Holder:
        def __init__(self):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.cycle = self  # collected while the interpreter finalises
        def __del__(self):
            print("waited", t.wait_readable(self.sock.fileno(), 0.01), flush=True)
    h = Holder()
    print("main done", flush=True)
""")


def test_the_finalising_thread_itself_may_release_the_gil():
    # A __del__ run at exit waits with the GIL released in the thread that
    # finalises the interpreter; CPython lets that thread carry on, so must we.
    p = subprocess.run([sys.executable, "-c", DEL_SCRIPT, NATIVE], capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout, p.stderr) == (0, "main done\nwaited False\n", "")
