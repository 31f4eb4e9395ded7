#!/usr/bin/env python3
"""Status callbacks that outlive the process, with the records on disk (STATE_DB).

A receiver that refuses every message (503) keeps a busy call's messages queued; the service is
stopped with SIGTERM and started again on the same file while the receiver now takes them (204).
Every message of the call then comes, in the order of its changes, signed, the one tried before
the stop with the same webhook-id and body; a third start finds nothing left to send.

Usage: callback_restart_test.py SERVICE_BINARY SIMULATOR_BINARY
"""
import json
import os
import shutil
import signal
import sys
import tempfile
import time

from openapi_test import (TOKEN, Process, Receiver, exchange, request_bytes, start_simulator,
                          verify_signature, wait_healthy)


def wait_until(what, deadline=20):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = what()
        if value:
            return value
        time.sleep(0.02)
    raise RuntimeError("timed out")


def api(port, method, target, body=None):
    answer = exchange(port, request_bytes(method, target, "Bearer " + TOKEN, body))
    return answer.status, json.loads(answer.body) if answer.body else None


def main():
    service, simulator = (os.path.abspath(a) for a in sys.argv[1:3])
    workdir = tempfile.mkdtemp(prefix="callback-restart-test-")  # no .env there
    receiver = Receiver(503)
    procs = []
    failures = []

    def check(ok, what):
        print(("ok      " if ok else "FAILED  ") + what)
        if not ok:
            failures.append(what)

    try:
        env = start_simulator(simulator, workdir, procs, receiver)
        env["STATE_DB"] = os.path.join(workdir, "calls.db")
        api_port = int(env["API_PORT"])

        def start():
            svc = Process([service], env, workdir)
            procs.append(svc)
            svc.wait_for(r"\[ws\] connected")
            wait_healthy(api_port)
            return svc

        def stop(svc):
            svc.proc.send_signal(signal.SIGTERM)
            check(svc.proc.wait(timeout=20) == 0, "the service stops with status 0")

        # The simulator's extension 486 is busy: the call ends on its own.
        svc = start()
        status, body = api(api_port, "POST", "/call", '{"extension":"486"}')
        check(status == 202, "the call is accepted")
        call_id = body["call_id"]
        wait_until(lambda: api(api_port, "GET", "/call/" + call_id)[1]["status"] == "ended")
        refused = wait_until(lambda: receiver.answered(503))
        stop(svc)

        receiver.status = 204
        svc = start()
        lines = [line for line in svc.lines if line]
        check(any("[store] 3 status callbacks not yet delivered go out again" in line
                  for line in lines), "the start says that three messages go out again")
        delivered = wait_until(
            lambda: (lambda got: got if got and json.loads(got[-1][1])["type"] == "call.ended"
                     else None)(receiver.answered(204)))
        types = [json.loads(b)["type"] for _, b in delivered]
        check(types == ["call.initiating", "call.ringing", "call.ended"],
              "each change of the call comes once, in order: %s" % types)
        first_headers, first_body = refused[0]
        check(delivered[0][0]["webhook-id"] == first_headers["webhook-id"],
              "the message tried before the restart keeps its webhook-id")
        check(delivered[0][1] == first_body, "and its body")
        check(len({h["webhook-id"] for h, _ in delivered}) == 3, "three messages, three ids")
        check(all(verify_signature(h, b) for h, b in delivered), "every message is signed")
        check(all(json.loads(b)["data"]["call_id"] == call_id for _, b in delivered),
              "every message is of the call")
        stop(svc)

        svc = start()
        check(not any("not yet delivered" in line for line in svc.lines if line),
              "a third start finds nothing left to send")
        stop(svc)
    finally:
        for p in procs:
            p.stop()
        receiver.shutdown()
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
