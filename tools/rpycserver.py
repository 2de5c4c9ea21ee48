"""The RPyC server of the emulated services: a ThreadedServer whose client
threads end quietly when close() pulls their sockets away."""
from rpyc.utils.server import ThreadedServer


class Server(ThreadedServer):
    def _handle_connection(self, conn):
        try:
            conn.serve_all()
        except (OSError, ValueError):
            # close() shuts every client socket while its thread may still be
            # polling it; only a failure while the server runs is one
            if self.active:
                raise
