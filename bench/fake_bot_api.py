"""A loopback stand-in for the Bot API for load scripts: answers every POST with a small JSON
body and counts the sendMessage calls (GET /count reports the number)."""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

count = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global count
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.endswith("/sendMessage"):
            count += 1
        self.reply(b'{"ok": true, "result": {}}')

    def do_GET(self):
        self.reply(str(count).encode())

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    request_queue_size = 128  # the default backlog of 5 refuses connections under load


server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
server.daemon_threads = True
server.serve_forever()
