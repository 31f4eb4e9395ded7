#!/usr/bin/env python3
"""The control API against its description, docs/openapi.yaml.

Starts the PBX simulator and the service on loopback ports, sends the request of every example
in the document and checks each real answer: that its status is one the document gives for that
route (the one under which the example stands), its Content-Type one of that answer's, its body
valid against that answer's schema (and a JSON text in a plain-text body against its
contentSchema), and the documented headers. Also checks that every example in the document is
valid against its own schema, and that every status documented for a route was seen.

The service runs with the settings that request examples name in `x-settings`: such an example
is valid against the request's schema, yet a setting has it refused. So is an example marked
`x-state`: the state of what its path names (an unknown call, one not bridged) refuses it.

The service's status callbacks go to a receiver here: once the examples are done, calls to the
simulator's busy, unanswered, unknown and answering extensions are placed, and every callback
received is checked against the document's webhook (headers and body), its signature with the
receiver's own HMAC, the order of each call's messages, and the reasons the calls ended with.

An example's name ties a request to its answer: a request body example, a path parameter example
and a response example of one operation with the same name are one exchange. What an example
cannot carry (the Authorization header of the 401 examples, the oversized requests, a request
that is not valid HTTP) is built here from the example's name.

Usage: openapi_test.py SERVICE_BINARY SIMULATOR_BINARY OPENAPI_YAML
"""
import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import jsonschema
import yaml

TOKEN = "api-token-openapi"
PBX_PASSWORD = "sim pw"
CALLBACK_SECRET = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"

# The Authorization header that each 401 example stands for (None: no header).
AUTHORIZATION = {
    "noToken": None,
    "otherToken": "Bearer not-the-token",
    "lowerCaseScheme": "bearer " + TOKEN,
}

# Answers that the document gives in a route's description and in components/responses, for
# requests outside its operations: method, target, whether the token is sent, status, response.
EXTRA = [
    ("GET", "/call", True, 404, "PageNotFound"),
    ("DELETE", "/call", False, 404, "PageNotFound"),
    ("GET", "/calls/", True, 404, "PageNotFound"),
    ("GET", "/Health", False, 404, "PageNotFound"),
    ("PUT", "/calls", True, 405, "MethodNotAllowed"),
    ("DELETE", "/calls", True, 405, "MethodNotAllowed"),
    ("PUT", "/calls", False, 401, "Unauthorized"),
    ("PATCH", "/call/abc", True, 405, "MethodNotAllowed"),
    ("POST", "/call/abc", True, 405, "MethodNotAllowed"),
    ("POST", "/metrics", True, 405, "MethodNotAllowed"),
]

METHOD_ORDER = ["post", "get", "delete"]  # calls are placed before they are read and hung up


def resolve(node, root):
    """The document with every local $ref replaced by what it points at."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = root
            for part in node["$ref"].removeprefix("#/").split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            return resolve(target, root)
        return {k: resolve(v, root) for k, v in node.items()}
    if isinstance(node, list):
        return [resolve(v, root) for v in node]
    return node


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def exchange(port, request):
    """Sends raw request bytes on a fresh loopback connection and reads one answer: its body
    by Content-Length, or up to the end of the connection when there is none."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed before the answer's head: %r" % data[:200])
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        if "content-length" in headers:
            length = int(headers["content-length"])
            while len(rest) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                rest += chunk
            body = rest[:length]
        else:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                rest += chunk
            body = rest
        return Answer(status, headers, body.decode("utf-8"))


def request_bytes(method, target, authorization=None, body=None, host=True, extra=""):
    head = "%s %s HTTP/1.1\r\n" % (method, target)
    if host:
        head += "Host: 127.0.0.1\r\n"
    if authorization is not None:
        head += "Authorization: %s\r\n" % authorization
    if body is not None:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body.encode())
    head += extra + "Connection: close\r\n\r\n"
    return (head + (body or "")).encode()


class Process:
    """A child process whose standard error is collected line by line."""

    def __init__(self, argv, env, cwd):
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # standard error closed
            self.cond.notify_all()

    def wait_for(self, pattern, deadline=10):
        """The first match of pattern in a line, waiting up to deadline seconds."""
        regex = re.compile(pattern)
        end = time.monotonic() + deadline
        with self.cond:
            while True:
                for line in self.lines:
                    if line is None:
                        raise RuntimeError("the process ended: %s" % self.lines[-6:])
                    m = regex.search(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no line matching %r: %s" % (pattern, self.lines[-6:]))
                self.cond.wait(left)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Checker:
    def __init__(self, port):
        self.port = port
        self.passed = 0
        self.failures = []
        self.seen = set()  # (path, method, status) answered as documented

    def validate(self, schema, instance, what):
        jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker()).validate(
            instance)
        if schema.get("contentMediaType") == "application/json" and "contentSchema" in schema:
            jsonschema.Draft202012Validator(schema["contentSchema"]).validate(json.loads(instance))

    def expect_valid(self, label, schema, instance, valid):
        try:
            self.validate(schema, instance, label)
            ok = valid
        except jsonschema.ValidationError:
            ok = not valid
        if ok:
            self.passed += 1
        else:
            self.failures.append(label)
            print("FAILED  %s: %s against its schema" % (label, "invalid" if valid else "valid"))

    def check_answer(self, label, answer, status, response, method):
        if answer.status != status:
            raise AssertionError("status %d, documented %d; body %r"
                                 % (answer.status, status, answer.body[:200]))
        for name, header in response.get("headers", {}).items():
            value = answer.headers.get(name.lower())
            if value is None:
                if header.get("required"):
                    raise AssertionError("no %s header" % name)
                continue
            jsonschema.validate(value, header["schema"])
        content = response.get("content")
        if not content:
            if answer.body:
                raise AssertionError("undocumented body %r" % answer.body[:200])
            return
        ctype = answer.headers.get("content-type")
        if ctype not in content:
            raise AssertionError("Content-Type %r, documented %s" % (ctype, list(content)))
        schema = content[ctype]["schema"]
        if ctype == "application/json":
            if not answer.body.endswith("\n") or answer.body.endswith("\n\n"):
                raise AssertionError("a JSON answer ends with one line feed: %r" % answer.body)
            self.validate(schema, json.loads(answer.body), label)
        else:
            self.validate(schema, answer.body, label)

    def run(self, label, request, status, response, key):
        try:
            answer = exchange(self.port, request)
            self.check_answer(label, answer, status, response, key[1])
            self.passed += 1
            self.seen.add(key)
            print("ok      %s -> %d" % (label, status))
            return answer
        except (AssertionError, jsonschema.ValidationError, RuntimeError, OSError,
                ValueError) as e:
            self.failures.append(label)
            print("FAILED  %s: %s" % (label, str(e).splitlines()[0] if str(e) else repr(e)))
            return None


def check_examples(doc, checker):
    """Every answer example in the document is valid against its schema; a request body example
    is valid against the request's schema exactly when its answer is a success. Every example
    of a callback's body is valid."""
    for name, item in doc.get("webhooks", {}).items():
        for method, op in item.items():
            for ctype, media in op.get("requestBody", {}).get("content", {}).items():
                for ex_name, ex in media.get("examples", {}).items():
                    label = "webhook %s %s example %s" % (name, method.upper(), ex_name)
                    checker.expect_valid(label, media["schema"], ex["value"], True)
    for path, item in doc["paths"].items():
        for method in METHOD_ORDER:
            op = item.get(method)
            if not op:
                continue
            success = set()
            for status, response in op["responses"].items():
                for ctype, media in response.get("content", {}).items():
                    for name, ex in media.get("examples", {}).items():
                        if status.startswith("2"):
                            success.add(name)
                        label = "%s %s %s example %s" % (method.upper(), path, status, name)
                        checker.expect_valid(label, media["schema"], ex["value"], True)
            for ctype, media in op.get("requestBody", {}).get("content", {}).items():
                for name, ex in media.get("examples", {}).items():
                    label = "%s %s request example %s" % (method.upper(), path, name)
                    # A request that only a setting, or the state of what the path names,
                    # refuses, or that repeats an earlier one's Idempotency-Key, is still valid
                    # against the schema.
                    valid = (name in success or "x-settings" in ex or "x-repeats" in ex
                             or "x-state" in ex)
                    checker.expect_valid(label, media["schema"], ex["value"], valid)


class Receiver(http.server.ThreadingHTTPServer):
    """Takes the status callbacks on loopback, answering self.status (204 unless set); keeps
    each (status answered, headers, body)."""

    def __init__(self, status=204):
        self.status, self.received, self.lock = status, [], threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with receiver.lock:
                    status = receiver.status
                    receiver.received.append(
                        (status, {k.lower(): v for k, v in self.headers.items()}, body))
                self.send_response(status)
                self.end_headers()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def answered(self, status):
        """The (headers, body) of every message answered with status."""
        with self.lock:
            return [(h, b) for s, h, b in self.received if s == status]

    def messages(self):
        return self.answered(204)


def start_simulator(simulator, workdir, procs, receiver):
    """Starts the simulator on a free loopback port; the service's settings to reach it, send its
    callbacks to receiver and listen on a free port of its own."""
    pbx = Process([simulator, "--listen", "127.0.0.1:0", "--quiet"],
                  {"PBXSIM_PASS": PBX_PASSWORD}, workdir)
    procs.append(pbx)
    pbx_port = pbx.wait_for(r"\[sim\] listening on 127\.0\.0\.1:(\d+)").group(1)
    return {
        "ARI_HOST": "http://127.0.0.1:" + pbx_port,
        "ARI_WS_HOST": "ws://127.0.0.1:" + pbx_port,
        "ARI_USER": "asterisk", "ARI_PASS": PBX_PASSWORD,
        "API_TOKEN": TOKEN, "API_PORT": str(free_port()),
        "CALLBACK_URL": "http://127.0.0.1:%d/hook" % receiver.server_address[1],
        "CALLBACK_SECRET": CALLBACK_SECRET}


def wait_healthy(port):
    """Waits up to 5 s for the service to answer GET /health."""
    for _ in range(500):
        try:
            exchange(port, request_bytes("GET", "/health"))
            return
        except OSError:
            time.sleep(0.01)


def verify_signature(headers, body):
    """The receiver's own check of a callback's signature, as docs/api.md shows it."""
    key = base64.b64decode(CALLBACK_SECRET.removeprefix("whsec_"))
    signed = ("%s.%s." % (headers["webhook-id"], headers["webhook-timestamp"])).encode() + body
    want = "v1," + base64.b64encode(hmac.new(key, signed, hashlib.sha256).digest()).decode()
    return any(hmac.compare_digest(want, s) for s in headers["webhook-signature"].split(" "))


# The statuses a call may change to from each one.
NEXT = {None: {"initiating", "queued"}, "queued": {"initiating", "failed", "ended"},
        "initiating": {"ringing", "failed", "ended"},
        "ringing": {"bridged", "failed", "ended"},
        "bridged": {"failed", "ended", "transferring", "transferred"},
        "transferring": {"bridged", "transferred", "ended"}, "transferred": {"ended"},
        "failed": {"ended"}, "ended": set()}


def conforms(checker, schema, instance, label):
    """Whether instance is valid against schema; a failure is recorded and printed."""
    try:
        checker.validate(schema, instance, label)
        return True
    except jsonschema.ValidationError as e:
        checker.failures.append(label)
        print("FAILED  %s: %s" % (label, e.message))
        return False


def check_callbacks(doc, checker, receiver, want):
    """Every callback against the webhook, its signature and the order of its call's changes;
    want: call id to (status, end_reason, hangup_cause) of its last message."""
    hook = doc["webhooks"]["callStatus"]["post"]
    body_schema = hook["requestBody"]["content"]["application/json"]["schema"]
    last, ids = {}, set()
    for headers, body in receiver.messages():
        label = "callback %s" % headers.get("webhook-id")
        ok = True
        for p in hook["parameters"]:
            value = headers.get(p["name"])
            if value is None:
                checker.failures.append(label)
                print("FAILED  %s: no %s header" % (label, p["name"]))
                ok = False
            else:
                ok &= conforms(checker, p["schema"], value, "%s: header %s" % (label, p["name"]))
        if not ok:
            continue
        event = json.loads(body)
        ok &= conforms(checker, body_schema, event, label + ": body")
        if not verify_signature(headers, body):
            checker.failures.append(label)
            print("FAILED  %s: the signature does not verify" % label)
            continue
        if headers["webhook-id"] in ids:
            checker.failures.append(label)
            print("FAILED  %s: delivered twice" % label)
        ids.add(headers["webhook-id"])
        call, status = event["data"]["call_id"], event["data"]["status"]
        before = last.get(call)
        if event["type"] != "call." + status or status not in NEXT[before and before["status"]]:
            checker.failures.append(label)
            print("FAILED  %s: %s after %s" % (label, event["type"], before and before["status"]))
        last[call] = event["data"]
        if ok:
            checker.passed += 1
    for call, (status, reason, cause) in want.items():
        data = last.get(call, {})
        got = (data.get("status"), data.get("end_reason"), data.get("hangup_cause"))
        if got != (status, reason, cause):
            checker.failures.append("callbacks of " + call)
            print("FAILED  callbacks of %s: ended %s, want %s" % (call, got, (status, reason, cause)))
        else:
            checker.passed += 1


def place_calls_to_each_ending(doc, checker, receiver):
    """Calls that end in each way the simulator's phones give, their records and callbacks."""
    port = checker.port

    def call(body):
        answer = exchange(port, request_bytes("POST", "/call", "Bearer " + TOKEN, json.dumps(body)))
        return json.loads(answer.body)["call_id"]

    answered = call({"extension": "1001"})
    busy = call({"extension": "486"})
    silent = call({"extension": "408", "ring_timeout": 1})
    unknown = call({"extension": "404"})
    wait_status(port, answered, "bridged")
    exchange(port, request_bytes("DELETE", "/call/" + answered, "Bearer " + TOKEN))
    want = {answered: ("ended", "client_hangup", None), busy: ("ended", "busy", 17),
            silent: ("ended", "no_answer", 19), unknown: ("failed", "failed", None)}
    for call_id, (status, _, _) in want.items():
        wait_status(port, call_id, status)
    # The last message of each has come once the receiver holds one per change.
    deadline = time.time() + 15
    while time.time() < deadline:
        finals = {json.loads(b)["data"]["call_id"] for _, b in receiver.messages()
                  if json.loads(b)["type"] in ("call.ended", "call.failed")}
        if set(want) <= finals:
            break
        time.sleep(0.1)
    time.sleep(0.5)  # a failed call's later change, if any, arrives too
    check_callbacks(doc, checker, receiver, want)


def main():
    service, simulator, document = (os.path.abspath(a) for a in sys.argv[1:4])
    with open(document) as f:
        raw = yaml.safe_load(f)
    doc = resolve(raw, raw)
    if not raw.get("openapi", "").startswith("3.1"):
        print("FAILED  the document is not OpenAPI 3.1")
        return 1

    workdir = tempfile.mkdtemp(prefix="openapi-test-")  # no .env there
    receiver = Receiver()
    procs = []
    try:
        env = start_simulator(simulator, workdir, procs, receiver)
        api_port = int(env["API_PORT"])
        env.update(example_settings(doc))
        svc = Process([service], env, workdir)
        procs.append(svc)
        svc.wait_for(r"\[ws\] connected")
        wait_healthy(api_port)
        checker = Checker(api_port)
        status = run_checks(doc, checker)
        place_calls_to_each_ending(doc, checker, receiver)
        print("callbacks: %d received; %d passed, %d failed in all"
              % (len(receiver.messages()), checker.passed, len(checker.failures)))
        return 1 if status or checker.failures else 0
    finally:
        for p in procs:
            p.stop()
        receiver.shutdown()


def example_settings(doc):
    """The settings that request examples name in x-settings (a refusal that depends on one);
    the service runs with all of them."""
    settings = {}
    for item in doc["paths"].values():
        for method in METHOD_ORDER:
            media = item.get(method, {}).get("requestBody", {}).get("content", {})
            for m in media.values():
                for ex in m.get("examples", {}).values():
                    settings.update(ex.get("x-settings", {}))
    return settings


def wait_status(port, call_id, want):
    """Waits until the call's record has status want (the phone answers after 2 seconds)."""
    body = ""
    for _ in range(100):
        body = exchange(port, request_bytes("GET", "/call/" + call_id, "Bearer " + TOKEN)).body
        if json.loads(body).get("status") == want:
            return
        time.sleep(0.1)
    raise RuntimeError("call %s never became %s: %s" % (call_id, want, body))


def run_checks(doc, checker):
    check_examples(doc, checker)
    # The identifiers of the calls placed by POST /call's examples, for the examples of the
    # routes that take an identifier: "bridged" is the answered call, "failed" the refused one;
    # an example of another name without a value of its own takes the answered call.
    placed = {}
    documented = set()
    operations = sorted(((p, m) for p in doc["paths"] for m in METHOD_ORDER
                         if m in doc["paths"][p]), key=lambda pm: METHOD_ORDER.index(pm[1]))
    for path, method in operations:
        item, op = doc["paths"][path], doc["paths"][path][method]
        secured = op.get("security", doc.get("security")) != []
        params = item.get("parameters", []) + op.get("parameters", [])
        body_examples = (op.get("requestBody", {}).get("content", {})
                         .get("application/json", {}).get("examples", {}))
        for status, response in op["responses"].items():
            documented.add((path, method, int(status)))
            names = [n for media in response.get("content", {}).values()
                     for n in media.get("examples", {})]
            for name in names:
                target = path
                query = []
                headers = ""
                for p in params:
                    if p.get("in") == "header":  # sent when it has an example of this name
                        if name in p.get("examples", {}):
                            headers += "%s: %s\r\n" % (p["name"], p["examples"][name]["value"])
                        continue
                    if p.get("in") == "query":  # sent when it has an example of this name
                        if name in p.get("examples", {}):
                            value = str(p["examples"][name]["value"])
                            query.append("%s=%s" % (p["name"], urllib.parse.quote(value, safe=",:")))
                        continue
                    value = p.get("examples", {}).get(name, {}).get("value")
                    if value is None:  # a placed call: its own, or else the answered one
                        value = placed.get(name, placed["bridged"])
                    target = target.replace("{%s}" % p["name"], urllib.parse.quote(value, safe=""))
                if query:
                    target += "?" + "&".join(query)
                auth = ("Bearer " + TOKEN) if secured else None
                if name in AUTHORIZATION:
                    auth = AUTHORIZATION[name]
                body = None
                if name in body_examples:
                    body = json.dumps(body_examples[name]["value"])
                if name == "notHttp":
                    request = request_bytes(method.upper(), target, auth, body, host=False)
                elif name == "bodyTooLarge":
                    request = request_bytes(method.upper(), target, auth, extra="Content-Length: %d\r\n"
                                            % ((1 << 20) + 1))
                elif name == "headTooLarge":
                    request = request_bytes(method.upper(), target, auth,
                                            extra="X-Big: %s\r\n" % ("a" * ((1 << 20) + 4096)))
                else:
                    request = request_bytes(method.upper(), target, auth, body, extra=headers)
                label = "%s %s [%s]" % (method.upper(), target if len(target) < 60 else path, name)
                answer = checker.run(label, request, int(status), response, (path, method, int(status)))
                if answer and method == "post" and int(status) == 202:
                    call_id = json.loads(answer.body)["call_id"]
                    if name == "call":
                        placed["bridged"] = call_id
                    elif name == "noSuchEndpoint":
                        placed["failed"] = call_id
        if method == "post" and path == "/call":
            wait_status(checker.port, placed["bridged"], "bridged")
            wait_status(checker.port, placed["failed"], "failed")

    responses = doc["components"]["responses"]
    for method, target, token, status, name in EXTRA:
        auth = ("Bearer " + TOKEN) if token else None
        checker.run("%s %s [%s]" % (method, target, name), request_bytes(method, target, auth),
                    status, responses[name], (target, method.lower(), status))

    for path, method, status in sorted(documented - checker.seen):
        checker.failures.append("%s %s %d" % (method.upper(), path, status))
        print("FAILED  %s %s: no request got the documented status %d"
              % (method.upper(), path, status))
    print("%d passed, %d failed" % (checker.passed, len(checker.failures)))
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
