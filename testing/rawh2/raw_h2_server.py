#!/usr/bin/env python3
"""An HTTP/2 server that answers every request with one hand-made reply.

Usage: raw_h2_server.py REPLY_JSON

REPLY_JSON is {"headers": [[name, value], ...], "data": "<hex>",
"trailers": [[name, value], ...] or null, "silence": SILENCE, "first": FIRST, "count": COUNT,
"drain": DRAIN, "hold": HOLD, "hold_ms": HOLD_MS, "at_headers": AT_HEADERS,
"give_window": GIVE_WINDOW, "listen": LISTEN, "log": PATH}. The reply's header and trailer values go out exactly as
given, unchecked, and the data as raw bytes, so a test can send what no
real gRPC server would; with SILENCE, nothing follows the data, neither
the trailers nor the end of the stream. FIRST says what the first COUNT requests get
instead of the reply: "answer" (the reply, as every other request),
"goaway-untaken" (a GOAWAY that names no stream as taken, then the
connection closed), "refuse" (the stream reset with REFUSED_STREAM),
"goaway-taken" (a GOAWAY that names the request's stream as taken, then
the connection closed without a reply), or the reply's headers followed by
one of the first two: "headers-goaway-untaken", "headers-refuse". Each request, once received
whole, is logged to PATH as one line before anything is sent back: a JSON
object {"got": what it got, "headers": [[name, value], ...]}, its headers
as received, pseudo-headers included.

A request whose one message came whole without the end of the client's
side in the same frame, as a client that sends its message and its end
together always has it, gets its stream reset with PROTOCOL_ERROR and is
logged as "unended", rather than waiting for an end that may never come.

With AT_HEADERS, a request that gets other than the reply gets it, and is
logged, as soon as its HEADERS came, before its body. With GIVE_WINDOW,
the server gives back the flow-control window of each request's body as
it comes, so that a request larger than the initial window of 64 KiB can
come whole; without, it gives none back, and such a request never ends.

The first DRAIN connections are drained as they open: the server's
SETTINGS and a GOAWAY that names no stream as taken go out in one write
before anything is read, and the connection is closed once the client
closes its side. A request that arrives on such a connection all the same
is logged as "drained", unanswered. Every connection is logged as it
opens, as {"connection": "drained"} or {"connection": "open"}, and every
stream that the client resets as {"reset": ERROR_CODE}.

The first HOLD connections that are not drained allow one stream at a
time (SETTINGS_MAX_CONCURRENT_STREAMS 1), take the request of that stream
without answering it, logged as "held", and close the socket HOLD_MS
milliseconds after its headers came, with no GOAWAY: the requests that the
client queued behind it never reach the server. A stream that the client
opened beside the first before it knew of the limit is refused, logged as
"refuse".

LISTEN is "ipv4" (127.0.0.1), "ipv6" (::1), "unix:<path>" or
"unix-abstract:<name>"; on a port of the system's choice, which is printed
as one line (0 for a socket path). Exits when its standard input closes, which the end of the
program that started it does too, however long its test takes.
"""
import json
import os
import socket
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

# How many requests have come, over all connections; counted under the lock.
lock = threading.Lock()
received = 0


def action_for_next(reply):
    global received
    with lock:
        received += 1
        return reply["first"] if received <= reply["count"] else "answer"


def log(reply, line):
    with lock:
        with open(reply["log"], "a") as out:
            out.write(line + "\n")


def close_after_goaway(sock):
    """Ends the connection with a clean close, not a reset: the client's
    bytes are drained until it closes its side too."""
    sock.shutdown(socket.SHUT_WR)
    sock.settimeout(10)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


connections = 0


def drains_next(reply):
    global connections
    with lock:
        connections += 1
        return connections <= reply["drain"]


held = 0


def holds_next(reply):
    global held
    with lock:
        held += 1
        return held <= reply["hold"]


def serve(sock, reply):
    config = h2.config.H2Configuration(
        client_side=False,
        validate_outbound_headers=False,
        normalize_outbound_headers=False,
        validate_inbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    if drains_next(reply):
        conn.initiate_connection()
        log(reply, json.dumps({"connection": "drained"}))
        conn.close_connection(last_stream_id=0)
        sock.sendall(conn.data_to_send())
        drain(sock, conn, reply)
        return
    if holds_next(reply):
        conn.local_settings = h2.settings.Settings(
            client=False,
            initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 1})
        conn.initiate_connection()
        log(reply, json.dumps({"connection": "held"}))
        sock.sendall(conn.data_to_send())
        hold(sock, conn, reply)
        return
    conn.initiate_connection()
    log(reply, json.dumps({"connection": "open"}))
    sock.sendall(conn.data_to_send())
    # The headers of each request whose headers came, until its end does.
    headers = {}
    # The requests that got something at their HEADERS already.
    acted = set()
    # The requests whose HEADERS chose the answer, given at their end.
    answer_at_end = set()
    # The body received of each request, until its end.
    bodies = {}
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for event in conn.receive_data(data):
            action = None
            if isinstance(event, h2.events.RequestReceived):
                headers[event.stream_id] = [
                    [k.decode("latin-1"), v.decode("latin-1")]
                    for k, v in event.headers
                ]
                if reply["at_headers"]:
                    action = action_for_next(reply)
                    if action == "answer":
                        # Answered at its end, as every other request.
                        answer_at_end.add(event.stream_id)
                        action = None
                    else:
                        acted.add(event.stream_id)
            elif isinstance(event, h2.events.DataReceived):
                if event.stream_id in acted:
                    continue
                if reply["give_window"]:
                    conn.acknowledge_received_data(
                        event.flow_controlled_length, event.stream_id)
                body = bodies.get(event.stream_id, b"") + event.data
                bodies[event.stream_id] = body
                if (event.stream_ended is None and len(body) >= 5 and
                        len(body) >= 5 + int.from_bytes(body[1:5], "big")):
                    acted.add(event.stream_id)
                    action = "unended"
            elif isinstance(event, h2.events.StreamEnded):
                bodies.pop(event.stream_id, None)
                if event.stream_id in acted:
                    continue
                if event.stream_id in answer_at_end:
                    answer_at_end.discard(event.stream_id)
                    action = "answer"
                else:
                    action = action_for_next(reply)
            elif isinstance(event, h2.events.StreamReset):
                if event.remote_reset:
                    log(reply, json.dumps({"reset": int(event.error_code)}))
                continue
            elif isinstance(event, h2.events.ConnectionTerminated):
                sock.sendall(conn.data_to_send())
                return
            if action is None:
                continue
            log(
                reply,
                json.dumps({
                    "got": action,
                    "headers": headers.pop(event.stream_id, [])
                }))
            if action.startswith("headers-"):
                conn.send_headers(event.stream_id, reply["headers"])
                action = action[len("headers-"):]
            if action == "refuse":
                conn.reset_stream(event.stream_id,
                                  h2.errors.ErrorCodes.REFUSED_STREAM)
            elif action == "unended":
                conn.reset_stream(event.stream_id,
                                  h2.errors.ErrorCodes.PROTOCOL_ERROR)
            elif action in ("goaway-untaken", "goaway-taken"):
                taken = event.stream_id if action == "goaway-taken" else 0
                conn.close_connection(last_stream_id=taken)
                sock.sendall(conn.data_to_send())
                close_after_goaway(sock)
                return
            else:
                answer(conn, event.stream_id, reply)
        sock.sendall(conn.data_to_send())


def hold(sock, conn, reply):
    """Takes the first request of a held connection without answering it,
    and closes the socket HOLD_MS after its headers came. A stream that the
    client opened beside it before it knew of the limit is refused
    (REFUSED_STREAM), as HTTP/2 has a server do, and logged as "refuse"."""
    deadline = None
    while True:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                held = deadline is None
                log(
                    reply,
                    json.dumps({
                        "got":
                        "held" if held else "refuse",
                        "headers": [[
                            k.decode("latin-1"),
                            v.decode("latin-1")
                        ] for k, v in event.headers]
                    }))
                if held:
                    deadline = time.monotonic() + reply["hold_ms"] / 1000
                else:
                    conn.reset_stream(event.stream_id,
                                      h2.errors.ErrorCodes.REFUSED_STREAM)
        sock.sendall(conn.data_to_send())


def drain(sock, conn, reply):
    """Reads what the client still sends on a drained connection until it
    closes, logging each request that comes all the same."""
    sock.shutdown(socket.SHUT_WR)
    sock.settimeout(10)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return
            try:
                events = conn.receive_data(data)
            except h2.exceptions.ProtocolError:
                continue
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    log(
                        reply,
                        json.dumps({
                            "got":
                            "drained",
                            "headers": [[
                                k.decode("latin-1"),
                                v.decode("latin-1")
                            ] for k, v in event.headers]
                        }))
    except OSError:
        pass


def answer(conn, stream_id, reply):
    trailers = reply["trailers"]
    body = reply["data"]
    ends = trailers is None and not reply["silence"]
    conn.send_headers(stream_id, reply["headers"], end_stream=not body and ends)
    size = conn.max_outbound_frame_size
    for at in range(0, len(body), size):
        piece = body[at:at + size]
        last = at + size >= len(body)
        conn.send_data(stream_id, piece, end_stream=last and ends)
    if trailers is not None and not reply["silence"]:
        conn.send_headers(stream_id, trailers, end_stream=True)


def main():
    spec = json.loads(sys.argv[1])
    reply = {
        "headers": [(k.encode(), v.encode()) for k, v in spec["headers"]],
        "data": bytes.fromhex(spec["data"]),
        "trailers": None if spec["trailers"] is None else
        [(k.encode(), v.encode()) for k, v in spec["trailers"]],
        "first": spec["first"],
        "count": spec["count"],
        "drain": spec["drain"],
        "hold": spec["hold"],
        "hold_ms": spec["hold_ms"],
        "at_headers": spec["at_headers"],
        "give_window": spec["give_window"],
        "silence": spec["silence"],
        "log": spec["log"],
    }
    # The whole reply fits the peer's initial flow-control window.
    assert len(reply["data"]) < 65535
    listen = spec["listen"]
    if listen == "ipv4":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
    elif listen == "ipv6":
        listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        listener.bind(("::1", 0))
    elif listen.startswith("unix:"):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(listen[len("unix:"):])
    else:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind("\0" + listen[len("unix-abstract:"):])
    listener.listen(64)
    port = listener.getsockname()[1] if listen in ("ipv4", "ipv6") else 0
    print(port, flush=True)

    def wait_for_stdin_close():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=wait_for_stdin_close, daemon=True).start()
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=lambda s=sock: serve_closing(s, reply),
                         daemon=True).start()


def serve_closing(sock, reply):
    try:
        serve(sock, reply)
    except (OSError, h2.exceptions.ProtocolError):
        pass
    finally:
        sock.close()


if __name__ == "__main__":
    main()
