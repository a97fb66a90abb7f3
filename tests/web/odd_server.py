"""Web servers that misbehave in the ways the web client must survive.

Usage: odd_server.py FD ROOT MODE, serving ROOT on the listening socket FD.
Modes:
  norange      every answer a 200 of the whole file (ranges ignored)
  unavailable  the first two requests for a file answered 503, then served
               with one range per answer (the first range of several)
  drop         the first answer for a file cut off halfway through its body
  stall        the first answer for a file stops halfway and holds the connection
  multi416     a request of several ranges answered 416, one range served
"""
import http.server
import os
import re
import socket
import sys
import threading

fd, root, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()
failures_left = [2 if mode == "unavailable" else 1]
held = []


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.requestline, self.headers.get("Range", "-")))
        sys.stderr.flush()

    def do_GET(self):
        path = os.path.join(root, self.path.lstrip("/"))
        if mode == "unavailable" and not path.endswith(".mendle"):
            with lock:
                fail = failures_left[0] > 0
                failures_left[0] -= 1
            if fail:
                self.send_response(503)
                self.send_header("Retry-After", "0")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        if mode == "multi416" and "," in self.headers.get("Range", ""):
            self.send_response(416)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        match = re.match(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        with open(path, "rb") as f:
            if mode == "norange" or not match:
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.send_header("Last-Modified", self.date_time_string(int(os.path.getmtime(path))))
                self.end_headers()
                self.wfile.write(f.read())
                return
            first, last = int(match.group(1)), min(int(match.group(2)), size - 1)
            f.seek(first)
            body = f.read(last - first + 1)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            self.send_header("Content-Length", str(len(body)))
            self.send_header("ETag", '"%x-%x"' % (int(os.path.getmtime(path)), size))
            self.end_headers()
            cut = False
            if mode in ("drop", "stall") and not path.endswith(".mendle"):
                with lock:
                    cut = failures_left[0] > 0
                    failures_left[0] -= 1
            if not cut:
                self.wfile.write(body)
                return
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if mode == "stall":
                held.append(self.connection)  # kept open and silent until the server ends
                threading.Event().wait()
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        pass

    def server_activate(self):
        pass


server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
server.socket.close()
server.socket = socket.socket(fileno=fd)
server.serve_forever()
