"""The interpreter exits cleanly while another thread is in C++ with the GIL
released: such a thread must not take the interpreter down with it."""
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import socket, threading, time
    from src.infrastructure.datagramsocket import DatagramSocket
    s = DatagramSocket("127.0.0.2", 0, "127.0.0.1")
    port = s._DatagramSocket__sendsock.getsockname()[1]
    threading.Thread(target=s.recv_by_type, args=(70, 60), daemon=True).start()
    # wrong-length packets from the board's address keep the waiting thread
    # dropping and re-taking the GIL, so it wakes during finalisation
    board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    board.bind(("127.0.0.2", 10000))
    def flood():
        while True:
            board.sendto(bytes(10), ("127.0.0.1", port))
    threading.Thread(target=flood, daemon=True).start()
    time.sleep(0.05)
    print("main done", flush=True)
""")


def test_exit_while_a_daemon_thread_waits_for_a_reply():
    for _ in range(10):
        p = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60)
        assert (p.returncode, p.stdout, p.stderr) == (0, "main done\n", "")
