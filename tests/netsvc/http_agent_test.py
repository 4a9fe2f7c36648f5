#!/usr/bin/env python3
"""The HTTP agent from outside: http_agent_test.py DRIVER QNMX GROUP.

DRIVER is tests/netsvc/http_agent_driver, which registers the paths on its
command line and runs a script as qnmx does; the script here defines the
handlers and listens. clients: curl and wget against local entries, and
qnmx itself answering 404; methods that are not HTTP's or that a line peer
bound, content types that would break the header. remote: entries at a second qnmx whose script
defines SetAgent and HTTP; the peer killed and started again; agents that
cannot be reached, whose URLs hold a password. budget: request bodies
under a small budget for peer input. hostile: escaped pages, a body past
the cap, 1000 concurrent clients, slow senders."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.dom.minidom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, curl, failures, free_port, read_all, start, stop, wait_until  # noqa: E402

DRIVER, QNMX, GROUP = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
HOST = "127.0.0.1"

HANDLERS = r'''
(Eval Env1 (quote (Define GifData (car (Load option="raw" (Arg 2))))))
(Eval Env1 (quote (Define GET () (f) (Switch
  (Case (equal HttpAgent_path "/hello") (List (quote text/html) "<p>ok</p>"))
  (Case (equal HttpAgent_path "/err") (Error () "failed"))
  (Case (equal HttpAgent_path "/num") 42)
  (Case (equal HttpAgent_path "/gif") (List (quote image/gif) GifData))
  (Case (equal HttpAgent_path "/xml")
    (List (quote text/xml) (quote ((?xml version="1.0" encoding="UTF-8") (doc (item "a") (item "é"))))))
  (Case (equal HttpAgent_path "/xml2") (List (quote text/xml) (quote ((?xml version="1.0") (doc "b")))))
  (Case (equal HttpAgent_path "/cache") (List (quote [text/html Cache-Control="private"]) "<p>c</p>"))
  (Case (equal HttpAgent_path "/crlf") (List (Cast "text/html\r\nX-Injected: 1" type="symbol") "<p>i</p>"))
  (Case (equal HttpAgent_path "/blank") (List (Cast "text/html x" type="symbol") "<p>b</p>"))
  (Case (equal HttpAgent_path "/c1") (List (Cast "text/html&#133;X-Injected:1" type="symbol") "<p>n</p>"))
  (Case 1 (List (quote text/html) HttpAgent_path))))))
(Eval Env1 (quote (Define POST () (f data) (List (quote text/html) (Cast type="string" (GetSize data))))))
(SetMainInterpreter (OpenInterpreter "accept" Env1 (Port (Cast type="integer" (Arg 1))) (Permission () (Allow "all"))))
'''

# The remote agent: SetAgent and HTTP as a serving agent's script must
# define them; its GET answers the path it was told and the greeting that
# the entry's initialize form defined.
PEER = r'''
(Eval Env1 (quote (Define SetAgent () (f agent mode) ())))
(Eval Env1 (quote (Define HTTP () (f define form) form)))
(Eval Env1 (quote (Define GET () (f) (List (quote text/html) (List (quote P) HttpAgent_path Greeting)))))
(SetMainInterpreter (OpenInterpreter "accept" Env1 (Port (Cast type="integer" (Arg 1))) (Permission () (Allow "all"))))
'''


def answers(port):
    try:
        with socket.create_connection((HOST, port), timeout=2):
            return True
    except OSError:
        return False


class Process:
    """A driver or qnmx on a script in its own folder, listening on port."""

    def __init__(self, tmp, argv, script, port, args=(), env=None):
        self.dir = tempfile.mkdtemp(dir=tmp)
        with open(os.path.join(self.dir, "s.zu"), "w") as f:
            f.write(script)
        env = dict(os.environ, STD_CODE="UTF-8", HOME=self.dir, **(env or {}))
        self.port = port
        self.stderr = open(os.path.join(self.dir, "stderr"), "wb")
        self.proc = start(argv + ["s.zu", "out", "err", "/", str(port)] + list(args), cwd=self.dir,
                          env=env, stderr=self.stderr)
        check(wait_until(lambda: answers(port)), "%s listens" % argv[0])

    def err(self):
        with open(os.path.join(self.dir, "stderr"), "rb") as f:
            return f.read()

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM):
        stop(self.proc, sig)
        self.stderr.close()


def raw(port, data, timeout=20):
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.sendall(data)
        return read_all(s, timeout)


def driver(tmp, entries, args=(), tick=None, env=None, script=HANDLERS):
    argv = [DRIVER] + (["tick=%d" % tick] if tick else []) + entries + ["--"]
    return Process(tmp, argv, script, free_port(), args, env)


def read_until(s, marker):
    got = b""
    while marker not in got:
        b = s.recv(65536)
        if not b:
            break
        got += b
    return got


def clients(tmp):
    gif = os.path.join(tmp, "a.gif")
    with open(gif, "wb") as f:
        pixels = bytes((x * 37 + y * 11) % 4 * 85 for y in range(20) for x in range(30) for _ in range(3))
        f.write(subprocess.run(["ppmtogif"], input=b"P6\n30 20\n255\n" + pixels, capture_output=True).stdout)
    check(0 < os.path.getsize(gif) < 4096, "the GIF fits one piece of a raw load")
    d = driver(tmp, ["/hello", "/err", "/num", "/gif", "/xml", "/xml2", "/cache", "/crlf", "/blank", "/c1"], [gif])
    port = d.port
    r = curl(port, "/hello", "-i")
    check(r.stdout == b"HTTP/1.1 200 OK\r\nDate: Fri, 20 Sep 2002 09:36:44 GMT\r\nServer: PELANOR QUARVEN SERVER\r\n"
          b"Connection: close\r\nContent-Type: text/html\r\n\r\n<p>ok</p>", "curl -i /hello: %r" % r.stdout)
    check(curl(port, "/hello?x=1").stdout == b"<p>ok</p>", "/hello?x=1 is served")
    check(curl(port, "/helloX", "-i").stdout.startswith(b"HTTP/1.1 404 Not Found\r\n"), "/helloX: 404")
    body = os.path.join(tmp, "1MB")
    with open(body, "wb") as f:
        f.write(os.urandom(1 << 20))
    r = curl(port, "/hello", "--data-binary", "@" + body)
    check(r.stdout == b"1048576", "POST of 1 MiB reaches the handler: %r" % r.stdout[:200])
    r = curl(port, "/hello", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + body)
    check(r.stdout == b"1048576", "a chunked POST of 1 MiB reaches the handler whole: %r" % r.stdout[:200])
    r = raw(port, b"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n")
    check(r.startswith(b"HTTP/1.1 500 ") and b"request body unreadable" in r,
          "a chunk size that is no number is refused, not served as an empty body: %r" % r[:200])
    r = curl(port, "/err", "-i")
    check(r.stdout.startswith(b"HTTP/1.1 503 Service Unavailable\r\n") and b"ZU Code:#error(" in r.stdout,
          "an error result: 503 with its code: %r" % r.stdout[:300])
    r = curl(port, "/num", "-i")
    check(r.stdout.startswith(b"HTTP/1.1 500 Internal Server Error\r\n") and b"ZU Code:42" in r.stdout,
          "a result that is not a list: 500: %r" % r.stdout[:300])
    got = os.path.join(tmp, "got.gif")
    r = curl(port, "/gif", "-o", got)
    check(r.returncode == 0 and subprocess.run(["cmp", gif, got]).returncode == 0, "curl -o of (image/gif raw)")
    for path in ("/xml", "/xml2"):
        text = curl(port, path).stdout
        try:
            doc = xml.dom.minidom.parseString(text)
            check(doc.documentElement.tagName == "doc", "%s parses: %r" % (path, text))
        except Exception as e:  # noqa: BLE001 - any parse failure is the finding
            check(False, "%s does not parse (%s): %r" % (path, e, text))
        check(text.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'), "%s names UTF-8: %r" % (path, text))
    check("\u00e9".encode() in curl(port, "/xml").stdout, "the text is in UTF-8")
    r = curl(port, "/cache", "-i")
    check(b"\r\nExpires: -1\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n<p>c</p>" in r.stdout,
          "Cache-Control=private: %r" % r.stdout)
    r = subprocess.run(["wget", "--no-proxy", "-q", "-O", "-", "http://%s:%d/hello" % (HOST, port)],
                       capture_output=True, timeout=60)
    check(r.returncode == 0 and r.stdout == b"<p>ok</p>", "wget /hello: %r" % r.stdout)
    r = subprocess.run(["wget", "--no-proxy", "-S", "-O", "-", "-t", "1", "http://%s:%d/nothing" % (HOST, port)],
                       capture_output=True, timeout=60)
    check(r.returncode == 8 and b"HTTP/1.1 404 Not Found" in r.stderr, "wget of an unknown path: %r" % r.stderr)
    # A content type that would end its header line is refused.
    for path in ("/crlf", "/blank", "/c1"):
        r = raw(port, b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
        head = r.split(b"\r\n\r\n", 1)[0]
        check(r.startswith(b"HTTP/1.1 500 Internal Server Error\r\n") and b"invalid content type" in r and
              b"X-Injected" not in head and head.endswith(b"\r\nContent-Type: text/html"), "%s: %r" % (path, r[:300]))
    # Only HTTP's methods that the entry binds are evaluated: any other word
    # would call what the environment binds to it.
    for method in (b"Exit", b"Shell", b"Eval", b"DE", b"get", b"PUT", b"BREW"):
        r = raw(port, method + b" /hello HTTP/1.0\r\n\r\n")
        check(r.startswith(b"HTTP/1.1 501 Not Implemented\r\n") and b"Message: /hello<BR>" in r,
              "method %s: 501: %r" % (method, r[:200]))
        check(d.alive(), "method %s leaves the driver running" % method)
    check(curl(port, "/hello").stdout == b"<p>ok</p>", "GET still served after them")
    check(d.alive(), "the driver lives")
    d.stop()
    # A method that a peer of a listener on Env0 bound there itself: its
    # function would run as the agent, seeing all the agent sees (Shell).
    d = driver(tmp, ["/hello"], script=HANDLERS.replace('"accept" Env1', '"accept" Env0'))
    mark = os.path.join(tmp, "peer_ran")
    with socket.create_connection((HOST, d.port), timeout=20) as s:
        s.sendall(b"\n")
        read_until(s, b"</Permission>\n")
        s.sendall(b'(Define DELETE () (h) (Sequence () (Shell "touch %s") (List (quote text/html) "p")))\n' %
                  mark.encode())
        read_until(s, b"</Result>\n")
        r = raw(d.port, b"DELETE /hello HTTP/1.0\r\n\r\n")
    check(not r.startswith(b"HTTP/1.1 200") and not os.path.exists(mark), "a peer's DELETE: %r" % r[:200])
    d.stop()
    # qnmx itself registers nothing: every plain request gets the 404 page.
    q = Process(tmp, [QNMX], HANDLERS, free_port())
    for path in ("/", "/hello", "/gif?x=1", "/cgi-bin/other"):
        check(curl(q.port, path, "-i").stdout.startswith(b"HTTP/1.1 404 Not Found\r\n"), "qnmx %s: 404" % path)
    q.stop()


def established(port):
    """Established TCP connections whose remote end is port."""
    n = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "01" and int(fields[2].split(":")[1], 16) == port:
                        n += 1
        except OSError:
            pass
    return n


def remote(tmp):
    peer_port = free_port()
    peer = Process(tmp, [QNMX], PEER, peer_port)
    url = "zup://127.0.0.1:%d/@agent" % peer_port
    d = driver(tmp, ['/r=%s;(Define Greeting "hi")' % url, "/a@/r;(Define Other \"alias\")", "/hello"], tick=1)
    r = curl(d.port, "/r")
    check(r.stdout == b'<P>\n  "/r"\n  "hi"\n</P>', "the remote agent's answer: %r" % r.stdout)
    check(curl(d.port, "/a?q").stdout == b'<P>\n  "/a"\n  "hi"\n</P>', "an alias on the same connection")
    check(curl(d.port, "/hello").stdout == b"<p>ok</p>", "a local entry beside them")
    # qnmx itself, its path registered to a remote agent of its own by its
    # script: the agent is told the path, and again after qnmx started anew
    # (a new link, which the names the old one bound there do not refuse).
    far_port = free_port()
    far = Process(tmp, [QNMX], '(Eval Env1 (quote (Define Greeting "far")))\n' + PEER, far_port)
    for run in ("first", "again"):
        own = Process(tmp, [QNMX], '(SetHttpAgentPath "/q" "zup://127.0.0.1:%d/@agent")\n' % far_port + HANDLERS,
                      free_port())
        r = curl(own.port, "/q")
        check(r.stdout.startswith(b'<P>\n  "/q"\n'), "a path qnmx registered to a remote agent (%s): %r" % (run, r.stdout))
        own.stop()
    # A path registered three times keeps one link, the last entry's, and
    # the tick leaves the earlier ones alone (the far agent would refuse
    # their path, bound by another link). It walks the newest first and
    # reaches /z, registered before them at an agent that is not there,
    # last.
    check(wait_until(lambda: established(far_port) == 0, 20), "qnmx's links to the far agent closed")
    again = driver(tmp, ["/z=zup://127.0.0.1:%d/@agent" % free_port()] +
                   ["/s=zup://127.0.0.1:%d/@agent" % far_port] * 3, tick=1)
    check(wait_until(lambda: b"INIT ERR" in again.err(), 20), "the tick reached the first entry")
    check(established(far_port) == 1, "one link for a path registered thrice: %d" % established(far_port))
    check(b"REMOTE ERR" not in again.err(), "no earlier entry reconnected: %r" % again.err())
    check(curl(again.port, "/s").stdout.startswith(b'<P>\n  "/s"\n  "far"'), "the last registration serves")
    again.stop()
    far.stop()
    peer.stop(signal.SIGKILL)
    r = curl(d.port, "/r", "-i")
    check(r.stdout.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), "the agent killed: 503: %r" % r.stdout[:200])
    check(b"INIT ERR" in d.err(), "the failed reconnection is reported")
    # Started again: the tick connects the entry before any request.
    peer = Process(tmp, [QNMX], PEER, peer_port)
    check(wait_until(lambda: established(peer_port) > 0, 20), "the tick reconnects")
    r = curl(d.port, "/r")
    check(r.stdout == b'<P>\n  "/r"\n  "hi"\n</P>', "answered again: %r" % r.stdout)
    check(b'"/a"' in curl(d.port, "/a").stdout, "the alias too")
    d.stop()
    peer.stop()
    # Agents that cannot be reached, at URLs with a password (one of them a
    # URL that does not parse): the page names no agent, the trace shows
    # the password masked.
    nobody = free_port()
    d = driver(tmp, ["/pw=zup://agent:s3cret@127.0.0.1:%d/@agent" % nobody,
                     "/bad=zup://agent:s3cret@127.0.0.1:99999/@agent"])
    for path in ("/pw", "/bad"):
        r = curl(d.port, path, "-i")
        check(r.stdout.startswith(b"HTTP/1.1 503 Service Unavailable\r\n") and
              b"Message: remote agent unavailable<BR>" in r.stdout and b"ZU Code:\n" in r.stdout and
              b"s3cret" not in r.stdout and b"127.0.0.1" not in r.stdout, "%s: %r" % (path, r.stdout))
    d.stop()
    err = d.err()
    check(b"s3cret" not in err, "no password in the trace: %r" % err)
    check(b"INIT ERR" in err and b"REMOTE ERR" in err and
          b"zup://agent:****@127.0.0.1:%d/@agent" % nobody in err and b'"/bad"' in err,
          "the trace tells what failed: %r" % err)


def unread(port, client):
    """Bytes the server on port has not yet read from the connection whose
    client end is client (its receive queue), or None when it is gone."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1].split(":")[1], fields[2].split(":")[1]
            if int(local, 16) == port and int(remote, 16) == client.getsockname()[1]:
                return int(fields[4].split(":")[1], 16)
    return None


def budget(tmp):
    """Request bodies count against the budget for peer input (8 MiB here)
    as their bytes arrive, one peer address at most a quarter of it: a body
    announced over that quarter gets 503 before any of it is read; a body
    whose bytes would take its address past the quarter, beside another
    body of the same address, gets 503 once they do, while another
    address's body and the first are served."""
    d = driver(tmp, ["/hello"], env={"QNMX_LINK_BUDGET_MIB": "8"})
    mib = 1 << 20
    head = b"POST /hello HTTP/1.1\r\nContent-Length: %d\r\n\r\n"

    def refused(r):
        return r.startswith(b"HTTP/1.1 503 Service Unavailable\r\n") and b"request bodies over budget" in r

    r = raw(d.port, head % (9 * mib), timeout=60)
    check(refused(r), "more than the whole budget never fits: %r" % r[:200])
    r = raw(d.port, head % (3 * mib), timeout=60)
    check(refused(r), "more than a quarter of it never fits: %r" % r[:200])
    # a holds 1 MiB of its body, one byte still to come; b's bytes take
    # 127.0.0.1 past 2 MiB with its last byte, so the server has read all
    # it was sent when it refuses.
    a = socket.create_connection((HOST, d.port), timeout=60)
    a.sendall(head % (mib + 1) + os.urandom(mib))
    check(wait_until(lambda: unread(d.port, a) == 0, 60), "the first body is read up to its last byte")
    b = socket.create_connection((HOST, d.port), timeout=60)
    b.sendall(head % (mib + 1) + os.urandom(mib + 1))
    r = read_all(b, 60)
    check(refused(r), "a second body of the same address past its quarter: %r" % r[:200])
    c = socket.create_connection((HOST, d.port), timeout=60, source_address=("127.0.0.2", 0))
    c.sendall(head % (mib + 1) + os.urandom(mib + 1))
    r = read_all(c, 60)
    check(r.startswith(b"HTTP/1.1 200 OK\r\n") and r.endswith(b"\r\n\r\n%d" % (mib + 1)),
          "the same body from another address: %r" % r[:200])
    a.sendall(b"x")
    r = read_all(a, 60)
    check(r.startswith(b"HTTP/1.1 200 OK\r\n") and r.endswith(b"\r\n\r\n%d" % (mib + 1)), "the first: %r" % r[:200])
    for s in (a, b, c):
        s.close()
    check(d.alive(), "the driver lives")
    d.stop()


def held(tmp):
    """Connections that announce a body and send nothing hold none of the
    budget for peer input (16 MiB here): while 17 of them wait, each as long
    as one peer may, an honest POST and a new line link are answered; the
    idle guard (2 s here) ends them without evaluating them."""
    d = driver(tmp, ["/hello"], env={"QNMX_LINK_BUDGET_MIB": "16", "QNMX_HTTP_BODY_IDLE": "2"})
    silent = []
    for _ in range(17):
        s = socket.create_connection((HOST, d.port), timeout=60)
        s.sendall(b"POST /hello HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (4 << 20))
        silent.append(s)
    r = curl(d.port, "/hello", "-i", "--max-time", "60", "--data-binary", "@-", limit=120,
             data=b"x" * 65536)
    check(r.stdout.startswith(b"HTTP/1.1 200 OK\r\n") and r.stdout.endswith(b"\r\n\r\n65536"),
          "an honest POST beside them: %r" % r.stdout[:200])
    # A link already open leads the links' reading; the new one reads only
    # while the budget has room.
    links = [socket.create_connection((HOST, d.port), timeout=30) for _ in range(2)]
    for s in links:
        s.sendall(b"\n")
        got = read_until(s, b"</Permission>\n")
    try:
        links[1].sendall(b"(List 1 2)\n")
        got += read_until(links[1], b"</Result>\n")
    except OSError as e:
        got += b"%r" % e
    check(b"<Permission>Allow</Permission>" in got and b"</Result>" in got, "a new line link beside them: %r" % got)
    for s in links:
        s.close()
    replies = []
    for s in silent:
        try:
            replies.append(read_all(s, 30))
        except OSError:
            replies.append(b"no reply")
        s.close()
    stalled = [r for r in replies if r.startswith(b"HTTP/1.1 500 ") and b"request body stalled" in r]
    check(len(stalled) == 17, "the idle guard ends each unevaluated: %r" % sorted(set(r[:120] for r in replies)))
    check(d.alive(), "the driver lives")
    d.stop()


def hostile(tmp):
    d = driver(tmp, ["/hello"])
    port = d.port
    page = raw(port, b"GET /<script> HTTP/1.0\r\n\r\n")
    check(b"Message: /&lt;script&gt;<BR>" in page, "the path is escaped: %r" % page)
    for _ in range(3):
        curl(port, "/hello")
    base_fds, base_rss = d.fds(), d.rss_kib()
    # A body past the cap: refused at once, nothing of it read.
    start = time.time()
    reply = raw(port, b"POST /hello HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (65 << 20))
    check(reply.startswith(b"HTTP/1.1 500 Internal Server Error\r\n") and b"request body too large" in reply and
          time.time() - start < 10, "Content-Length 65 MiB: 500 and a close: %r" % reply[:200])
    # 1000 clients, 100 at a time: each answered 200 or closed.
    cmd = ("seq 1000 | xargs -P 100 -I{} curl --noproxy '*' -s -o /dev/null -w '%%{http_code}\\n' --max-time 60 "
           "http://%s:%d/hello" % (HOST, port))
    codes = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=600).stdout.split()
    check(len(codes) == 1000 and set(codes) <= {"200", "000"}, "1000 clients: %r" % sorted(set(codes)))
    check(codes.count("200") >= 900, "most of them served: %d" % codes.count("200"))
    check(d.alive(), "the driver lives")
    # 100 senders that never finish their header do not hold others up.
    slow = []
    for _ in range(100):
        s = socket.create_connection((HOST, port), timeout=20)
        s.sendall(b"GET /hel")
        slow.append(s)
    start = time.time()
    r = curl(port, "/hello", "--max-time", "20")
    check(r.stdout == b"<p>ok</p>" and time.time() - start < 5, "served beside 100 slow senders")
    for s in slow:
        s.close()
    check(wait_until(lambda: d.fds() <= base_fds, 60), "descriptors back to %d (now %d)" % (base_fds, d.fds()))
    bound = int(os.environ.get("HTTP_AGENT_RSS_BOUND_MIB", "100"))
    check(d.rss_kib() - base_rss < bound * 1024, "RSS grew by %d KiB" % (d.rss_kib() - base_rss))
    d.stop()


def main():
    for tool in ("curl", "wget", "ppmtogif", "cmp", "xargs"):
        if not shutil.which(tool):
            sys.exit("%s is not installed (scripts/setup.sh installs it)" % tool)
    tmp = tempfile.mkdtemp()
    try:
        {"clients": clients, "remote": remote, "budget": budget, "held": held, "hostile": hostile}[GROUP](tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        sys.exit("%d failures" % len(failures))
    print("ok")


if __name__ == "__main__":
    main()
