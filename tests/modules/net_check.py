#!/usr/bin/env python3
"""Checks net.cvh on one target, with every peer a Python one on loopback.

    net_check.py --corvc CORVC [--emulator EMULATOR] --target TARGET

The check starts itself again inside new user, mount and network namespaces
(unshare -rmn): the network there has only its own loopback, so nothing the
program sends can leave the machine, and its /etc/hosts and /etc/resolv.conf
are files of the check's own. Loopback also carries 1.1.1.1 (the public
resolver the DNS client falls back to) and the UPnP multicast group. Then it
builds one program for TARGET (linux64, linux32 under qemu-i386, or
windows64 under wine) and serves it:

- TCP: a listener and a connection to itself, net_send, net_recv and
  net_recv_all, and a peer that sends more than net_recv_limit;
- UDP: an echo peer, udp_recv with nothing waiting, local_ip_toward;
- HTTP: the exact request bytes, the whole reply, a reply over the limit,
  and methods, paths and extra headers holding line breaks, which must be
  refused without a connection;
- DNS: dns_query against a server that answers well, through a CNAME chain
  and after many records, and one that sends hostile replies (short, cut,
  oversized data lengths, too many records, names and pointers running off
  the end, an error code, another question, a reply from another port); names
  the client must refuse without sending; the query ids must come from the
  secure random source (on Linux the trace shows one getrandom call per
  query);
- host_lookup: ip_parse's table, LocalHost, the hosts file, the resolver
  file's servers, and on Linux the public resolver when the file names none
  (a Windows program asks the system's resolver, which reads the same files);
- UPnP: a fake gateway (SSDP on the multicast group, its description and
  control over HTTP): finding it, opening a port with a description that
  needs XML escaping (the whole SOAP request is compared), the external
  address, closing the port, and gateways whose replies must be refused.

Exits 77 (skipped) when the namespaces cannot be made or the target's
programs cannot run here.
"""
import argparse
import os
import re
import select
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading

SKIP = 77
INSIDE = "CORVC_NET_CHECK_INSIDE"
LIMIT = 100000  # the net_recv_limit the program sets

PROGRAM = r'''
include "net.cvh"
include "text.cvh"

fn say(tag: str, v: str)
  var line: Text
  text_add(&line, "@@")
  text_add(&line, tag)
  text_add_byte(&line, ' ')
  text_add(&line, v)
  text_add(&line, ";;")
  print_str(text_view(&line))
  text_free(&line)
endfn

fn say_int(tag: str, v: i64)
  var t: Text
  text_add_int(&t, v)
  say(tag, text_view(&t))
  text_free(&t)
endfn

fn say_ip(tag: str, ok: bool, a: *[4]u8)
  var t: Text
  if ok then
    var k = 0
    while k < 4 do
      if k > 0 then
        text_add_byte(&t, '.')
      end
      text_add_int(&t, a[0][k])
      k = k + 1
    end
  else
    text_add(&t, "no")
  end
  say(tag, text_view(&t))
  text_free(&t)
endfn

fn dns(name: str)
  var server: [4]u8
  ip_parse("127.0.0.1", &server)
  var out: [4]u8
  out[0] = 9
  var ok = dns_query(name, &server, DNS_PORT, &out)
  say_ip(name, ok, &out)
endfn

fn parsed(tag: str, text: str)
  var a: [4]u8
  a[0] = 77
  var ok = ip_parse(text, &a)
  var t: Text
  text_add_bool(&t, ok)
  text_add_byte(&t, ' ')
  var k = 0
  while k < 4 do
    if k > 0 then
      text_add_byte(&t, '.')
    end
    text_add_int(&t, a[k])
    k = k + 1
  end
  say(tag, text_view(&t))
  text_free(&t)
endfn

fn lookup(name: str)
  var a: SockAddr4
  var ok = host_lookup(name, 4242, &a)
  if ok then
    var s = addr_text(&a)
    say(name, s)
    str_free(s)
  else
    say(name, "no")
  end
endfn

fn http(tag: str, method: str, path: str, headers: str, body: str)
  var to: SockAddr4
  sock_addr("127.0.0.1", HTTP_PORT, &to)
  var reply = http_request(&to, method, path, headers, body)
  say_int(tag, str_len(reply) as i64)
  str_free(reply)
endfn

fn scenario(n: i64)
  var s = udp_open(0)
  var to: SockAddr4
  sock_addr("127.0.0.1", CONTROL_PORT, &to)
  var b: [1]u8
  b[0] = n as u8
  udp_send(s, &to, &b[0], 1)
  net_close(s)
  sleep_ms(50)
endfn

fn upnp(tag: str, ext_tag: str, ports_tag: str, n: i64)
  scenario(n)
  var r: Upnp
  var found = upnp_find(&r)
  if !found then
    say(tag, "no")
    return
  end
  var t: Text
  text_add(&t, str_from_bytes(&r.service[0], r.service_len as u64))
  text_add_byte(&t, ' ')
  text_add(&t, str_from_bytes(&r.control_path[0], r.control_len as u64))
  text_add_byte(&t, ' ')
  var where = addr_text(&r.router)
  text_add(&t, where)
  str_free(where)
  text_add_byte(&t, ' ')
  text_add_int(&t, r.local[0])
  text_add_byte(&t, '.')
  text_add_int(&t, r.local[3])
  say(tag, text_view(&t))
  text_free(&t)
  var ip: [4]u8
  say_ip(ext_tag, upnp_external_ip(&r, &ip), &ip)
  var opened = upnp_open_port(&r, 5000, true, DESCRIPTION)
  var closed = upnp_close_port(&r, 5000, false)
  say_int(ports_tag, (opened as i64) * 10 + closed as i64)
endfn

MODE_HERE
'''

MAIN = r'''
fn run_all()
net_recv_limit = LIMIT

// ip_parse
IP_CASES

// addresses
var sa: SockAddr4
sock_addr("10.0.0.2", 8080, &sa)
var shown = addr_text(&sa)
say("addr_text", shown)
str_free(shown)
say_int("addr_port", addr_port(&sa) as i64)
var sb: SockAddr4
sock_addr("10.0.0.2", 8081, &sb)
var sc: SockAddr4
sock_addr("10.0.0.2", 8080, &sc)
sc.family = 7
say_int("addr_same", (addr_same(&sa, &sb) as i64) * 10 + addr_same(&sa, &sc) as i64)
say_int("find_text", find_text("abcabc", "ca", 0) * 100 + find_text("abcabc", "bc", 2) * 10 + find_text("ab", "abc", 0) + find_text("ab", "", 0))
net_close(-1)
say_int("bad_connect", tcp_connect("1.2.3", 80))

// TCP with itself
var l = tcp_listen(TCP_SELF_PORT)
var c = tcp_connect("127.0.0.1", TCP_SELF_PORT)
var a = tcp_accept(l)
say_int("tcp_self", (l >= 0 && c >= 0 && a >= 0) as i64)
say_int("sent", net_send(c, "ping over tcp") as i64)
net_close(c)
var got = net_recv_all(a)
say("recv_all", got)
str_free(got)
net_close(a)
net_close(l)

// TCP peers that send the limit and one byte more
var p = tcp_connect("127.0.0.1", TCP_PEER_PORT)
net_set_timeout(p, 5000)
var whole = net_recv_all(p)
say_int("recv_limit", str_len(whole) as i64)
str_free(whole)
net_close(p)
p = tcp_connect("127.0.0.1", TCP_PEER_PORT)
net_set_timeout(p, 5000)
whole = net_recv_all(p)
say_int("recv_over", str_len(whole) as i64)
str_free(whole)
net_close(p)
p = tcp_connect("127.0.0.1", TCP_PEER_PORT)
var small: [8]u8
say_int("recv_some", net_recv(p, &small[0], 8))
net_close(p)

// UDP
var u = udp_open(0)
var buf: [64]u8
var from: SockAddr4
say_int("udp_empty", udp_recv(u, &buf[0], 64, &from))
var echo: SockAddr4
sock_addr("127.0.0.1", UDP_PORT, &echo)
say_int("udp_sent", udp_send(u, &echo, str_ptr("datagram"), 8) as i64)
var n: i64 = -1
var tries = 0
while n < 0 && tries < 500 do
  n = udp_recv(u, &buf[0], 64, &from)
  if n < 0 then
    sleep_ms(10)
  end
  tries = tries + 1
end
say_int("udp_got", n)
say_int("udp_from", addr_same(&from, &echo) as i64)
if n > 0 then
  say("udp_text", str_from_bytes(&buf[0], n as u64))
end
net_close(u)
var mine: [4]u8
say_ip("toward", local_ip_toward(&echo, &mine), &mine)

// HTTP
HTTP_CASES

// DNS
DNS_CASES

// host_lookup
LOOKUP_CASES

// UPnP
UPNP_CASES
endfn

if arg_count() > 1 then
  lookup("fallback.test")
else
  run_all()
end
'''

IP_CASES = [("1.2.3.4", "1.2.3.4"), ("010.0.0.1", "10.0.0.1"), ("255.255.255.255", "255.255.255.255"),
            ("0.0.0.0", "0.0.0.0"), ("1.2.3", None), ("1.2.3.4.", None), ("1..3.4", None), ("256.1.1.1", None),
            ("1.2.3.4.5", None), ("", None), (".1.2.3", None), ("1.2.3.-4", None), ("1.2.3.4 ", None),
            ("00000000000000000001.2.3.4", "1.2.3.4"), ("1.2.3.99999999999999999999", None), ("a.b.c.d", None)]

# (tag, method, path, extra headers, body, sent?)
HTTP_CASES = [
    ("get", "GET", "/index.html", "", "", True),
    ("post", "POST", "/form?a=1", "X-One: 1\r\nX-Two: two words\r\n", "body bytes", True),
    ("big", "GET", "/big", "", "", True),
    ("crlf_path", "GET", "/a\r\nX-Evil: 1", "", "", False),
    ("lf_path", "GET", "/a\nX-Evil: 1", "", "", False),
    ("cr_method", "GET\r", "/", "", "", False),
    ("bare_lf", "GET", "/", "X-A: 1\nX-B: 2\r\n", "", False),
    ("bare_cr", "GET", "/", "X-A: 1\rX-B: 2\r\n", "", False),
    ("no_end", "GET", "/", "X-A: 1", "", False),
    ("empty_line", "GET", "/", "X-A: 1\r\n\r\nGET /smuggled HTTP/1.1\r\n", "", False),
    ("folded", "GET", "/", "X-A: 1\r\n folded\r\n", "", False),
    ("no_colon", "GET", "/", "Nothing here\r\n", "", False),
]


def cv(s):
    out = '"'
    for ch in s:
        if ch == "\\" or ch == '"':
            out += "\\" + ch
        elif ch == "\r":
            out += "\\r"
        elif ch == "\n":
            out += "\\n"
        else:
            out += ch
    return out + '"'


# ---- DNS -------------------------------------------------------------------

def dns_name(labels):
    return b"".join(bytes([len(x)]) + x for x in labels) + b"\0"


def rr(name, kind, data, ttl=60):
    return name + struct.pack(">HHIH", kind, 1, ttl, len(data)) + data


PTR = b"\xc0\x0c"


def header(qid, flags, an, qd=1):
    return qid + struct.pack(">HHHHH", flags, qd, an, 0, 0)


def dns_replies(query, name):
    """The replies (bytes, from the server's own socket?) the server sends
    for a query of name."""
    qid, question = query[:2], query[12:]
    ok = 0x8180
    a = lambda ip: rr(PTR, 1, socket.inet_aton(ip))
    if name in ("good.test", "trailing.test", "l" * 63 + ".test"):
        return [(header(qid, ok, 1) + question + a("10.1.2.3"), True)]
    if name == "cname.test":
        target = dns_name([b"real", b"test"])
        return [(header(qid, ok, 2) + question + rr(PTR, 5, target) + rr(target, 1, socket.inet_aton("10.9.8.7")),
                 True)]
    if name == "manyok.test":
        recs = b"".join(rr(PTR, 16, bytes([5]) + b"text%d" % (i % 10)) for i in range(40))
        return [(header(qid, ok, 41) + question + recs + a("10.4.4.4"), True)]
    if name == "short.test":
        return [(qid + b"\x81\x80\0\1", True), (header(qid, ok, 1) + question + a("10.0.0.8"), True)]
    if name == "otherid.test":
        other = bytes([qid[0] ^ 0x55, qid[1]])
        return [(header(other, ok, 1) + question + a("6.6.6.5"), True),
                (header(qid, ok, 1) + question + a("10.0.0.10"), True)]
    if name == "spoof.test":
        return [(header(qid, ok, 1) + question + a("6.6.6.6"), False),
                (header(qid, ok, 1) + question + a("10.0.0.9"), True)]
    if name == "cut.test":
        return [(header(qid, ok, 1) + question + a("10.0.0.1")[:-2], True)]
    if name == "biglen.test":
        return [(header(qid, ok, 1) + question + PTR + struct.pack(">HHIH", 1, 1, 60, 0xFFFF) + b"\1\2\3\4", True)]
    if name == "bighdr.test":
        return [(header(qid, ok, 1) + question + PTR + b"\0\1\0\1\0", True)]
    if name == "many.test":
        return [(header(qid, ok, 65535) + question + rr(PTR, 16, b"\3abc") * 3, True)]
    if name == "longname.test":
        return [(header(qid, ok, 1) + question + b"\x3f" + b"x" * 20, True)]
    if name == "ptrcut.test":
        return [(header(qid, ok, 1) + question + b"\xc0", True)]
    if name == "badlabel.test":
        return [(header(qid, ok, 1) + question + b"\x45abc\0" + struct.pack(">HHIH", 1, 1, 60, 4) + b"\1\2\3\4",
                 True)]
    if name == "rcode.test":
        return [(header(qid, ok | 3, 1) + question + a("10.0.0.3"), True)]
    if name == "noa.test":
        return [(header(qid, ok, 1) + question + rr(PTR, 16, b"\3abc"), True)]
    if name == "wrongq.test":
        other = dns_name([b"other", b"test"]) + b"\0\1\0\1"
        return [(header(qid, ok, 1) + other + a("6.6.6.7"), True)]
    if name == "query.test":
        return [(header(qid, 0x0100, 1) + question + a("6.6.6.8"), True)]
    if name == "empty.test":
        return [(header(qid, ok, 1) + question, True)]
    if name in ("resolv.test", "MixedCase.Test"):
        return [(header(qid, ok, 1) + question + a("10.7.7.7"), True)]
    if name == "fallback.test":
        return [(header(qid, ok, 1) + question + a("10.8.8.8"), True)]
    return [(header(qid, ok | 3, 0) + question, True)]


# (name, expected address or None, does the server get a query?)
DNS_CASES = [
    ("good.test", "10.1.2.3", True), ("trailing.test.", "10.1.2.3", True), ("l" * 63 + ".test", "10.1.2.3", True),
    ("cname.test", "10.9.8.7", True), ("manyok.test", "10.4.4.4", True), ("short.test", "10.0.0.8", True),
    ("otherid.test", "10.0.0.10", True), ("spoof.test", "10.0.0.9", True), ("cut.test", None, True),
    ("biglen.test", None, True), ("bighdr.test", None, True), ("many.test", None, True),
    ("longname.test", None, True), ("ptrcut.test", None, True), ("badlabel.test", None, True),
    ("rcode.test", None, True), ("noa.test", None, True), ("wrongq.test", None, True), ("query.test", None, True),
    ("empty.test", None, True),
    ("l" * 64 + ".test", None, False), ("a..test", None, False), ("", None, False), (".", None, False),
    ("trailing.test..", None, False), (".".join(["abcdefghi"] * 52), None, False),
]

HOSTS = """# the check's own hosts file
127.0.0.1\tlocalhost
10.5.5.5 myhost.test alias.test # a comment myother.test
#10.6.6.6 commented.test
not-an-address named.test
10.2.2.2 w2 w3 w4 w5 w6 w7 w8 ninth.test
10.2.2.3\r
10.3.3.3 dup.test
10.3.3.4 dup.test
"""

RESOLV = """# the check's own resolver file
search example.test
nameserver dns.example.test
  nameserver\t127.0.0.2 # the loopback server
"""

LOOKUP_CASES = [("LocalHost", "127.0.0.1:4242"), ("10.0.0.7", "10.0.0.7:4242"), ("", "no"),
                ("myhost.test", "10.5.5.5:4242"), ("ALIAS.test", "10.5.5.5:4242"), ("myother.test", "no"),
                ("commented.test", "no"), ("named.test", "no"), ("ninth.test", "no"), ("dup.test", "10.3.3.3:4242"),
                ("resolv.test", "10.7.7.7:4242"), ("MixedCase.Test", "10.7.7.7:4242")]

# ---- UPnP ------------------------------------------------------------------

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
DESCRIPTION = "game <b>&\"quoted\" 'it'"
ESCAPED = "game &lt;b&gt;&amp;&quot;quoted&quot; &apos;it&apos;"
ENVELOPE = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:{a} xmlns:u="{s}">{args}'
            '</u:{a}></s:Body></s:Envelope>')


def desc_xml(service=SERVICE, control="/ctl"):
    return ("<?xml version=\"1.0\"?><root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
            "Layer3Forwarding:1</serviceType><controlURL>/l3f</controlURL></service><service><serviceType>"
            f"{service}</serviceType><controlURL>{control}</controlURL></service></serviceList></device></root>")


# scenario: (ssdp reply status line, location, description reply, tag, expected find line)
def upnp_scenarios(http_port, alt_port):
    base = f"http://127.0.0.1:{http_port}"
    ok = "HTTP/1.1 200 OK"
    d = lambda body, status="200 OK": f"HTTP/1.1 {status}\r\nContent-Type: text/xml\r\n\r\n{body}"
    return {
        1: (ok, f"{base}/desc.xml", d(desc_xml()), "gw", f"{SERVICE} /ctl 127.0.0.1:{http_port} 127.1"),
        2: (ok, f"{base}/desc.xml", d(desc_xml(control=f"http://127.0.0.1:{alt_port}/alt")), "gw_alt",
            f"{SERVICE} /alt 127.0.0.1:{alt_port} 127.1"),
        3: (ok, f"https://127.0.0.1:{http_port}/desc.xml", d(desc_xml()), "gw_https", "no"),
        4: (ok, "http://127.0.0.1:0/desc.xml", d(desc_xml()), "gw_port0", "no"),
        5: (ok, "http://127.0.0.1:70000/desc.xml", d(desc_xml()), "gw_port_big", "no"),
        6: (ok, f"{base}/desc.xml", d(desc_xml(service=SERVICE + '"\r\nX-Evil: 1')), "gw_bad_service", "no"),
        7: (ok, f"{base}/desc.xml", d(desc_xml(control="/" + "c" * 300)), "gw_long_control", "no"),
        8: (ok, f"{base}/desc.xml", d(desc_xml(), "404 Not Found"), "gw_404", "no"),
        9: (ok, f"{base}/desc.xml", d(desc_xml(control="/ctl x\r\nX-Evil: 1")), "gw_bad_control", "no"),
        10: (ok, f"{base}/desc.xml", d("<root>nothing</root>"), "gw_no_service", "no"),
        11: (ok, f"{base}/de sc.xml", d(desc_xml()), "gw_bad_path", "no"),
        12: (ok, "http://:80/desc.xml", d(desc_xml()), "gw_no_host", "no"),
    }


def soap_args(action, port=5000, udp=True, local="127.0.0.1"):
    proto = "UDP" if udp else "TCP"
    head = f"<NewRemoteHost></NewRemoteHost><NewExternalPort>{port}</NewExternalPort><NewProtocol>{proto}</NewProtocol>"
    if action == "AddPortMapping":
        return (head + f"<NewInternalPort>{port}</NewInternalPort><NewInternalClient>{local}</NewInternalClient>"
                f"<NewEnabled>1</NewEnabled><NewPortMappingDescription>{ESCAPED}</NewPortMappingDescription>"
                "<NewLeaseDuration>0</NewLeaseDuration>")
    if action == "DeletePortMapping":
        return head
    return ""


def soap_request(action, path, port, args):
    body = ENVELOPE.format(a=action, s=SERVICE, args=args)
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
            f"Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"{SERVICE}#{action}\"\r\n\r\n{body}")


# ---- the peers -------------------------------------------------------------

class Peers:
    def __init__(self):
        self.lock = threading.Lock()
        self.http_requests = []
        self.dns_queries = []
        self.errors = []
        self.scenario = 1
        self.socks = []

    def listen_tcp(self, host="127.0.0.1", port=0):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(16)
        self.socks.append(s)
        return s

    def udp(self, host="127.0.0.1", port=0):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, port))
        self.socks.append(s)
        return s

    def start(self, fn, *a):
        threading.Thread(target=self.guard, args=(fn,) + a, daemon=True).start()

    def guard(self, fn, *a):
        try:
            fn(*a)
        except OSError:
            pass
        except Exception as e:  # noqa: BLE001 (a peer's fault is the check's problem)
            with self.lock:
                self.errors.append(f"{fn.__name__}: {e!r}")

    def tcp_peer(self, s):
        sizes = [LIMIT, LIMIT + 1, 20]
        for size in sizes:
            c, _ = s.accept()
            try:
                c.sendall(bytes((i * 7) & 0xFF or 1 for i in range(size)))
            except OSError:
                pass
            c.close()

    def udp_echo(self, s):
        while True:
            data, addr = s.recvfrom(2048)
            s.sendto(data, addr)

    def read_request(self, c):
        data = b""
        c.settimeout(10)
        while b"\r\n\r\n" not in data:
            piece = c.recv(4096)
            if not piece:
                return data
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: (\d+)", head)
        want = int(m.group(1)) if m else 0
        while len(body) < want:
            piece = c.recv(4096)
            if not piece:
                break
            body += piece
        return head + b"\r\n\r\n" + body

    def http_server(self, s, port, scenarios):
        while True:
            c, _ = s.accept()
            req = self.read_request(c)
            with self.lock:
                self.http_requests.append((port, req))
            path = req.split(b" ")[1] if b" " in req else b""
            if path == b"/big":
                reply = b"HTTP/1.1 200 OK\r\n\r\n" + b"x" * LIMIT
            elif path == b"/desc.xml":
                reply = scenarios[self.scenario][2].encode()
            elif path in (b"/ctl", b"/alt"):
                if b"#GetExternalIPAddress" in req:
                    ip = "203.0.113.7" if self.scenario == 1 else "1.2.3"
                    body = (f"<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>{ip}"
                            "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>")
                    reply = f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\n\r\n{body}".encode()
                elif self.scenario == 1:
                    reply = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                else:
                    reply = b"HTTP/1.1 500 Internal Server Error\r\n\r\n<s:Fault/> 200 "
            else:
                reply = b"HTTP/1.1 200 OK\r\nServer: check\r\n\r\nhello " + path
            try:
                c.sendall(reply)
            except OSError:
                pass
            c.close()

    def dns_server(self, s, spoofer):
        while True:
            q, addr = s.recvfrom(2048)
            labels, i = [], 12
            while i < len(q) and q[i]:
                labels.append(q[i + 1:i + 1 + q[i]].decode("latin-1"))
                i += 1 + q[i]
            name = ".".join(labels)
            with self.lock:
                self.dns_queries.append((s.getsockname()[0], name, q[:2]))
            for reply, own in dns_replies(q, name):
                (s if own else spoofer).sendto(reply, addr)

    def ssdp(self, group_sock, control, scenarios):
        while True:
            ready, _, _ = select.select([control, group_sock], [], [])
            if control in ready:
                data, _ = control.recvfrom(16)
                self.scenario = data[0]
                continue
            data, addr = group_sock.recvfrom(2048)
            if not data.startswith(b"M-SEARCH * HTTP/1.1\r\n") or b"InternetGatewayDevice:1" not in data:
                with self.lock:
                    self.errors.append(f"ssdp: an unexpected search {data[:200]!r}")
                continue
            status, location = scenarios[self.scenario][:2]
            group_sock.sendto(f"{status}\r\nCACHE-CONTROL: max-age=120\r\nlocation:   {location}  \r\n"
                              f"ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n".encode(), addr)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def outside(args):
    """Starts the check again inside its own namespaces."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        print("net_check: unshare or ip is missing; skipped")
        return SKIP
    probe = subprocess.run(["unshare", "-rmn", "true"], capture_output=True, timeout=60)
    if probe.returncode != 0:
        print("net_check: this machine does not let the check make its own namespaces; skipped")
        return SKIP
    env = dict(os.environ)
    env[INSIDE] = "1"
    return subprocess.run(["unshare", "-rmn", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env, timeout=290).returncode


def setup_namespace(folder, target):
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "addr", "add", "1.1.1.1/32", "dev", "lo"],
                ["ip", "route", "add", "239.0.0.0/8", "dev", "lo"]):
        subprocess.run(cmd, check=True, timeout=60)
    # Windows programs ask the system's resolver, which reads a plainer file.
    resolv = "nameserver 127.0.0.2\n" if target == "windows64" else RESOLV
    for name, text in (("hosts", HOSTS), ("resolv.conf", resolv)):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True, timeout=60)


def build_source(ports):
    ip_lines = "\n".join(f'parsed("ip_parse{i}", {cv(t)})' for i, (t, _) in enumerate(IP_CASES))
    http_lines = "\n".join(f"http({cv(tag)}, {cv(m)}, {cv(p)}, {cv(h)}, {cv(b)})"
                           for tag, m, p, h, b, _ in HTTP_CASES)
    dns_lines = "\n".join(f"dns({cv(n)})" for n, _, _ in DNS_CASES)
    lookup_lines = "\n".join(f"lookup({cv(n)})" for n, _ in LOOKUP_CASES)
    upnp_lines = "\n".join(f"upnp({cv(tag)}, {cv('ext-' + tag)}, {cv('ports-' + tag)}, {k})" for k, (_, _, _, tag, _) in
                           sorted(upnp_scenarios(0, 0).items()))
    main = (MAIN.replace("IP_CASES", ip_lines).replace("HTTP_CASES", http_lines).replace("DNS_CASES", dns_lines)
            .replace("LOOKUP_CASES", lookup_lines).replace("UPNP_CASES", upnp_lines).replace("LIMIT", str(LIMIT)))
    src = PROGRAM.replace("MODE_HERE", main).replace("DESCRIPTION", cv(DESCRIPTION))
    for key, port in ports.items():
        src = src.replace(key, str(port))
    return src


# What the module's own hosts-file reading decides and the system resolver of
# Windows may decide otherwise (a name after the eighth word, a line without
# an address): not compared there.
LINUX_ONLY_LOOKUPS = {"myother.test", "commented.test", "named.test", "ninth.test"}


def expected(ports, target):
    want = []
    for i, (t, r) in enumerate(IP_CASES):
        want.append((f"ip_parse{i}", f"true {r}" if r else "false 77.0.0.0"))
    want += [("addr_text", "10.0.0.2:8080"), ("addr_port", "8080"), ("addr_same", "1"),
             ("find_text", str(2 * 100 + 4 * 10 - 1 - 1)), ("bad_connect", "-1"), ("tcp_self", "1"), ("sent", "1"),
             ("recv_all", "ping over tcp"), ("recv_limit", str(LIMIT)), ("recv_over", "0"), ("recv_some", "8"),
             ("udp_empty", "-1"), ("udp_sent", "1"), ("udp_got", "8"), ("udp_from", "1"), ("udp_text", "datagram"),
             ("toward", "127.0.0.1")]
    for tag, m, p, h, b, sent in HTTP_CASES:
        if not sent:
            want.append((tag, "0"))
        elif tag == "big":
            want.append((tag, "0"))
        else:
            want.append((tag, str(len(f"HTTP/1.1 200 OK\r\nServer: check\r\n\r\nhello {p}"))))
    for name, r, _ in DNS_CASES:
        want.append((name, r or "no"))
    for name, r in LOOKUP_CASES:
        want.append((name, None if target == "windows64" and name in LINUX_ONLY_LOOKUPS else r))
    for k, (_, _, _, tag, line) in sorted(upnp_scenarios(ports["HTTP_PORT"], ports["ALT_PORT"]).items()):
        want.append((tag, line))
        if line != "no":
            want.append(("ext-" + tag, "203.0.113.7" if k == 1 else "no"))
            want.append(("ports-" + tag, "11" if k == 1 else "0"))
    return want


def inside(args):
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)]
    if args.target == "linux32" and not shutil.which("qemu-i386"):
        print("net_check: qemu-i386 is missing; skipped")
        return SKIP
    folder = tempfile.mkdtemp(prefix="net-check-")
    try:
        return run_inside(args, corvc, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run_inside(args, corvc, folder):
    setup_namespace(folder, args.target)
    peers = Peers()
    ports = {"TCP_SELF_PORT": free_port()}
    tcp_peer = peers.listen_tcp()
    udp_echo = peers.udp()
    http = peers.listen_tcp()
    alt = peers.listen_tcp()
    dns = peers.udp()
    spoofer = peers.udp()
    resolv = peers.udp("127.0.0.2", 53)
    public = peers.udp("1.1.1.1", 53)
    control = peers.udp()
    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind(("239.255.255.250", 1900))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton("239.255.255.250") + socket.inet_aton("127.0.0.1"))
    ports.update({"TCP_PEER_PORT": tcp_peer.getsockname()[1], "UDP_PORT": udp_echo.getsockname()[1],
                  "HTTP_PORT": http.getsockname()[1], "ALT_PORT": alt.getsockname()[1],
                  "DNS_PORT": dns.getsockname()[1], "CONTROL_PORT": control.getsockname()[1]})
    scenarios = upnp_scenarios(ports["HTTP_PORT"], ports["ALT_PORT"])
    peers.start(peers.tcp_peer, tcp_peer)
    peers.start(peers.udp_echo, udp_echo)
    peers.start(peers.http_server, http, ports["HTTP_PORT"], scenarios)
    peers.start(peers.http_server, alt, ports["ALT_PORT"], scenarios)
    for s in (dns, resolv, public):
        peers.start(peers.dns_server, s, spoofer)
    peers.start(peers.ssdp, group, control, scenarios)

    with open(os.path.join(folder, "check.cv"), "w") as f:
        f.write(build_source(ports))
    exe = "check.exe" if args.target == "windows64" else "check"
    build = subprocess.run(corvc + ["check.cv", "--target=" + args.target, "-o", exe], cwd=folder,
                           capture_output=True, text=True, timeout=600)
    if build.returncode != 0:
        print(build.stdout + build.stderr)
        print(f"net_check: the program did not build for {args.target}")
        return 1
    trace_file = os.path.join(folder, "trace")
    env = None
    if args.target == "windows64":
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8",
               "WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"}
        os.makedirs(env["WINEPREFIX"], exist_ok=True)
        argv = ["wine", "./check.exe"]
    elif args.target == "linux32":
        argv = ["qemu-i386", "-strace", "./check"]
    elif shutil.which("strace"):
        argv = ["strace", "-f", "-qq", "-e", "trace=getrandom", "-o", trace_file, "./check"]
    else:
        print("net_check: strace is missing (scripts/install-deps installs it); skipped")
        return SKIP
    try:
        result = subprocess.run(argv, cwd=folder, capture_output=True, timeout=240, env=env)
    finally:
        if env:
            subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    out = result.stdout.decode("latin-1")
    trace = result.stderr.decode("latin-1") if args.target == "linux32" else ""
    if os.path.exists(trace_file):
        with open(trace_file) as f:
            trace = f.read()
    problems = []
    if result.returncode != 0:
        problems.append(f"the program ended with status {result.returncode}: {result.stderr.decode('latin-1')[-600:]}")
    got = re.findall(r"@@(\S*) ([^;]*);;", out, re.S)
    want = expected(ports, args.target)
    for at, (w, g) in enumerate(zip(want, got)):
        if w != g and not (w[1] is None and w[0] == g[0]):
            problems.append(f"{w[0]!r}: got {g[1]!r}, expected {w[1]!r}" if w[0] == g[0] else
                            f"line {at + 1}: got {g}, expected {w}")
    if len(got) != len(want):
        problems.append(f"{len(got)} results printed, {len(want)} expected")

    # Fallback (Linux, where the module reads the resolver file itself): a
    # resolver file without a usable server sends the query to the public
    # resolver (here on this namespace's loopback).
    if args.target != "windows64":
        with open(os.path.join(folder, "resolv.conf"), "w") as f:
            f.write("# no servers\nnameserver\nnameserver 1.2.3\n")
        again = subprocess.run((["qemu-i386"] if args.target == "linux32" else []) + ["./check", "fallback"],
                               cwd=folder, capture_output=True, timeout=60)
        fb = re.findall(r"@@(\S*) ([^;]*);;", again.stdout.decode("latin-1"))
        if fb != [("fallback.test", "10.8.8.8:4242")]:
            problems.append(f"the public resolver's lookup gave {fb}")

    # What the servers saw.
    with peers.lock:
        queries = list(peers.dns_queries)
        requests = list(peers.http_requests)
        problems += peers.errors
    asked = [n for _, n, _ in queries]
    on_test_server = [n for server, n, _ in queries if server == "127.0.0.1"]
    want_asked = [n[:-1] if n.endswith(".") else n for n, _, sent in DNS_CASES if sent]
    if on_test_server != want_asked:
        problems.append(f"the DNS server was asked {on_test_server},\n    expected {want_asked} (each name once; "
                        "the refused ones never)")
    by_server = {}
    for server, name, _ in queries:
        by_server.setdefault(name, set()).add(server)
    if by_server.get("resolv.test") != {"127.0.0.2"}:
        problems.append(f"resolv.test was asked of {by_server.get('resolv.test')}, not the resolver file's server")
    if args.target != "windows64" and by_server.get("fallback.test") != {"1.1.1.1"}:
        problems.append(f"fallback.test was asked of {by_server.get('fallback.test')}, not the public resolver")
    for host in ("myhost.test", "alias.test", "dup.test"):
        if any(n.lower() == host for n in asked):
            problems.append(f"{host} is in the hosts file but went to a DNS server")
    if args.target == "linux32" or (args.target == "linux64" and shutil.which("strace")):
        randoms = len(re.findall(r"getrandom\(", trace))
        traced = len([n for n in asked if n != "fallback.test"])
        if randoms < traced:
            problems.append(f"{traced} DNS queries but {randoms} getrandom calls: the ids are not secure random")

    problems += check_http(requests, ports)
    for p in problems:
        print(p)
    print(f"net_check {args.target}: {len(want) + 1} results, {len(queries)} DNS queries, {len(requests)} HTTP "
          f"requests seen, {len(problems)} problems")
    return 1 if problems else 0


def check_http(requests, ports):
    problems = []
    hp, ap = ports["HTTP_PORT"], ports["ALT_PORT"]
    host = f"Host: 127.0.0.1:{hp}\r\n"
    want = []
    for tag, m, p, h, b, sent in HTTP_CASES:
        if sent:
            want.append((hp, f"{m} {p} HTTP/1.1\r\n{host}Connection: close\r\nContent-Length: {len(b)}\r\n{h}\r\n{b}"))
    got = [(port, r.decode("latin-1")) for port, r in requests]
    plain = [g for g in got if not g[1].startswith(("POST /ctl", "POST /alt", "GET /desc.xml"))]
    if plain != want:
        problems.append(f"the HTTP peer saw {plain[:6]}, expected {want}")
    soap = [g for g in got if g[1].startswith(("POST /ctl", "POST /alt"))]
    want_soap = []
    for port, path in ((hp, "/ctl"), (ap, "/alt")):
        for action in ("GetExternalIPAddress", "AddPortMapping", "DeletePortMapping"):
            args = soap_args(action, udp=action != "DeletePortMapping")
            want_soap.append((port, soap_request(action, path, port, args)))
    if soap != want_soap:
        for g, w in zip(soap, want_soap):
            if g != w:
                problems.append(f"a SOAP request was {g!r},\n    expected {w!r}")
                break
        if len(soap) != len(want_soap):
            problems.append(f"{len(soap)} SOAP requests, {len(want_soap)} expected")
    if any("X-Evil" in r or "smuggled" in r for _, r in got):
        problems.append("a request carried an injected header")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--target", required=True, choices=["linux64", "linux32", "windows64"])
    args = ap.parse_args()
    if args.target == "windows64" and not (shutil.which("wine") and shutil.which("wineserver")):
        print("net_check: wine is not installed; skipped")
        return SKIP
    if os.environ.get(INSIDE) != "1":
        return outside(args)
    return inside(args)


if __name__ == "__main__":
    sys.exit(main())
