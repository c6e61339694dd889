#!/usr/bin/python3
"""The rollout's results on the control node: a folder per run, each PC's outcome told from what the
play gathered on it (the package's log block first: the package's own truth), and per batch each PC's
files and the fleet report."""

DOCUMENTATION = r"""
module: pd_update_results
short_description: The pd-update rollout's outcomes, results folder and fleet report
description:
  - C(state=started) makes this run's folder in I(root), named by the UTC time (C(-check) added
    for a dry run, C(-2), C(-3) for a second run within the same second), points C(latest)
    in I(root) at it and writes C(rollout.json) there (the start, the package, its version and
    SHA-256, the options). Failing to make it fails the task: the results cannot be written.
  - C(state=saved) tells each PC of the batch's outcome from what the play gathered, and writes,
    small files first, each whole, C(<host>/summary.txt) of each PC, C(rollout.json), C(report.csv)
    and C(report.html) over every PC of the play, then each PC's log block (C(pd-update.log)), and
    last a failed run's recording. What cannot be written is a warning; this state never fails,
    and returns C(report_error) when the report could not be written.
options:
  state:
    type: str
    choices: [started, saved]
    required: true
  root:
    description: The results folder (C(started)); relative to I(cwd).
    type: str
  cwd:
    description: The folder ansible-playbook was started in.
    type: str
  dry_run:
    type: bool
    default: false
  package:
    description: The launcher on the control node (C(started)).
    type: path
  carried_version:
    type: str
  options:
    description: The rollout's options as given (C(started)).
    type: dict
  folder:
    description: This run's folder (C(saved)).
    type: path
  hosts:
    description: Every PC of the play, in the play's order.
    type: list
    elements: str
  batch:
    description: The PCs of this batch.
    type: list
    elements: str
  gathered:
    description: For each of I(batch), what the play found on it.
    type: list
    elements: dict
  max_fail_percentage:
    type: int
    default: 0
"""

RETURN = r"""
folder:
  description: This run's folder (C(started)).
  type: str
  returned: success
pcs:
  description: Each PC of the batch's outcome, by host (C(saved)).
  type: dict
  returned: success
stop:
  description: Whether the rollout stops after this batch (C(saved)).
  type: bool
  returned: success
report_error:
  description: Why the fleet report could not be written, or empty (C(saved)).
  type: str
  returned: success
"""

import base64
import csv
import datetime
import hashlib
import html
import io
import json
import os
import re

from ansible.module_utils.basic import AnsibleModule

# Failures first in the HTML report; the rest in this order.
ORDER = ["failed", "still running", "unreachable", "not reached", "would update", "not applicable", "updated",
         "current", "newer"]
# What counts against the share of a batch allowed to fail.
FAILED = ("failed", "unreachable", "still running")
NOT_READ = "not read"
LOADER = "no firmware (loader)"
STATE = "rollout.json"
# The package's run was timed out on the PC (timeout(1)'s exit code).
TIMED_OUT = 124
# A run that a stop request ended (SIGHUP, SIGINT, SIGTERM: 128 + the signal).
STOPPED = (129, 130, 143)

# The next step for each failure, as the README's table of the launcher's exit codes gives it (the
# first pattern that matches the reason).
NEXT_STEPS = [
    (r"still running", "wait for the PC's run to end, then run the rollout again for it (--limit): the version "
                       "query tells whether it was updated; its log block is in /var/log/pd-update/pd-update.log"),
    (r"cannot be reached|could no longer be reached",
     "check that the PC is on and reachable over SSH, then run the rollout again for it (--limit)"),
    (r"Not confirmed: .*did not start", "power the PC off and on (a full power cycle), then run the package again; "
                                        "if it persists, the controller needs service"),
    (r"Not confirmed: .*reports firmware", "restart the PC and run again; the log's \"controller after\" shows what "
                                           "it reported"),
    (r"Verify fail", "run the package again; a second FAIL on the same PC points to the flash: send the log block "
                     "and the recording to support"),
    (r"Erase Fail", "run the package again; if it persists, send the log block and the recording to support"),
    (r"I2C controller not found", "check the platform's I2C driver (and pd_update_i2c_controller)"),
    (r"is in use", "close the program that holds the controller's address, then run again"),
    (r"battery", "connect the power adapter, then run again"),
    (r"Cannot take the run lock", "remove what the reason names (as administrator), then run again"),
    (r"Cannot (write|start|remove)", "run from a folder the account can write, as administrator "
                                     "(pd_update_dir, and a remote_tmp that allows running programs)"),
    (r"exit code (75|3)\b|try again later|in progress", "run the rollout again for it later (--limit)"),
    (r"version query failed", "check the flash tool's message on the PC (the I2C driver, pd_update_i2c_controller)"),
    (r"log block|outcome unknown", "read the PC's log (/var/log/pd-update/pd-update.log), then run the rollout "
                                   "again for it (--limit)"),
]


def next_step(reason):
    for pattern, step in NEXT_STEPS:
        if re.search(pattern, reason):
            return step
    return "send the PC's log block and recording to support"


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def write_file(path, data):
    """Writes a file whole: a reader sees the old one or the new one, and no part is left behind."""
    part = path + ".part"
    try:
        with open(part, "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        os.replace(part, path)
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise


def start(module):
    params = module.params
    root = os.path.join(params["cwd"] or os.getcwd(), os.path.expanduser(params["root"]))
    started = datetime.datetime.now(datetime.timezone.utc)
    stamp = started.strftime("%Y%m%dT%H%M%SZ")
    if params["dry_run"]:
        stamp += "-check"
    digest = hashlib.sha256()
    try:
        with open(params["package"], "rb") as package:
            for chunk in iter(lambda: package.read(1 << 20), b""):
                digest.update(chunk)
    except (OSError, TypeError) as error:
        module.fail_json(msg="cannot read the package %s: %s" % (params["package"], error))
    try:
        os.makedirs(root, exist_ok=True)
        name, number = stamp, 1
        while True:
            try:
                os.mkdir(os.path.join(root, name))
                break
            except FileExistsError:
                number += 1
                name = "%s-%d" % (stamp, number)
        folder = os.path.join(root, name)
        state = {
            "start": started.strftime("%Y-%m-%dT%H:%M:%SZ"), "end": "", "dry_run": params["dry_run"],
            "package": os.path.basename(params["package"]), "sha256": digest.hexdigest(),
            "carried_version": params["carried_version"] or "", "options": params["options"] or {},
            "batches": [], "pcs": {}, "ended": "started, no batch done",
        }
        write_file(os.path.join(folder, STATE), json.dumps(state, indent=1, sort_keys=True) + "\n")
    except OSError as error:
        module.fail_json(msg="pd_update_results: the results folder %s cannot be written: %s" % (root, error))
    latest = os.path.join(root, "latest")
    try:
        part = latest + ".part"
        if os.path.lexists(part):
            os.unlink(part)
        os.symlink(name, part)
        os.replace(part, latest)
    except OSError as error:
        module.warn("cannot point %s at %s: %s" % (latest, name, error))
    module.exit_json(changed=False, folder=folder)


# What the play gathered on a PC, and what it means.

def fact(block, name):
    found = re.search(r"(?m)^%s: (.*)$" % re.escape(name), block)
    return found.group(1).strip() if found else ""


def split_gathered(text):
    """The gathering command's output: the run lock's state, this run's log block, the recording."""
    text = (text or "").replace("\r", "")
    lock, block, recording, content = "", "", "", ""
    found = re.search(r"(?m)^=== pd-update lock: (\w+)$", text)
    if found:
        lock = found.group(1)
    found = re.search(r"(?ms)^(=== pd-update run\n.*?)(?=^=== pd-update recording: |\Z)", text)
    if found:
        block = found.group(1)
    found = re.search(r"(?m)^=== pd-update recording: (\S+)\n([A-Za-z0-9+/=\n]*)", text)
    if found:
        recording, content = os.path.basename(found.group(1)), found.group(2).replace("\n", "")
    return lock, block, recording, content


def told(output):
    """The reason a run's output gives for its failure."""
    lines = output.replace("\r", "").splitlines()
    picked = [line for line in lines if re.match(r"(Not confirmed: |Error: |Erase Fail)", line)]
    for line in lines:
        found = re.search(r"Verify fail at [0-9]+ K [0-9]+ Byte,Bin address [0-9]+", line)
        if found:
            picked.append(found.group(0))
    picked += [line for line in lines if line.startswith("Cannot ")
               and not re.match(r"Cannot (keep |write the log |record the update )", line)]
    return picked[0] if picked else ""


def outcome_of(pc, carried, max_wait):
    """The PC's outcome, version before and after, reason and what the summary keeps."""
    result = {"host": pc.get("host", ""), "started": pc.get("started") or "", "before": NOT_READ, "after": NOT_READ,
              "reason": "", "diagnosis": "", "class": ""}
    lock, block, recording, content = split_gathered(pc.get("gathered", ""))
    started = result["started"]
    # A block is this run's when it began at or after the attempt (both the PC's clock).
    if block and started and fact(block, "start") and fact(block, "start") < started:
        block, recording, content = "", "", ""
    result.update(block=block, recording=recording, recording_content=content)
    # What an earlier, interrupted attempt left on the PC, removed or kept.
    result["left over"] = [line for line in (pc.get("left_over") or []) if line]
    if block:
        result["diagnosis"] = fact(block, "diagnosis")
        result["class"] = fact(block, "class")
    if not pc.get("reached"):
        said = "; ".join(line.strip() for line in (pc.get("unreachable") or "").splitlines() if line.strip())
        result.update(outcome="unreachable", reason="the PC cannot be reached: " + said)
        return result
    before = pc.get("before") or "unknown"
    if before != "unknown":
        # The version query reads 0.00 where no firmware runs: the controller is in its loader.
        result["before"] = LOADER if before == "0.00" else before
    if pc.get("failure"):
        result.update(outcome="failed", reason=pc["failure"].strip())
        return result
    if not pc.get("ran"):
        if before == "unknown":
            result.update(outcome="failed", reason="the version query gave no version")
        elif pc.get("needed"):
            result.update(outcome="would update", after=before, reason="would update %s -> %s" % (before, carried))
        elif before == carried:
            result.update(outcome="current", after=before)
        else:
            result.update(outcome="newer", after=before, reason="newer than the package's %s, left alone" % carried)
        return result
    rc = pc.get("rc")
    rc = None if rc in (None, "") else int(rc)
    output = (pc.get("stdout") or "") + "\n" + (pc.get("stderr") or "")
    interrupted = pc.get("lost") or rc is None or rc == TIMED_OUT
    how = ("the connection was lost during the package's run" if pc.get("lost")
           else "the package's run timed out" if rc == TIMED_OUT
           else "the package's run gave no exit code")
    if lock == "held" or (interrupted and lock != "free"):
        result.update(outcome="still running", reason=(
            "still running, outcome unknown: the package started at %s (the PC's clock); %s, and its run lock was "
            "still held %s s later; its working folder %s is left" % (
                started or "an unknown time", how, max_wait, pc.get("work") or "")))
        return result
    if block and re.match(r"\d+", fact(block, "exit code")):
        # "143 (a stop request (signal 15) ended the run)": the number first.
        code = int(re.match(r"\d+", fact(block, "exit code")).group(0))
        after = fact(block, "controller after") or NOT_READ
        if code in STOPPED and fact(block, "confirmation") == "confirmed" and after == carried:
            # The stop request came during the update, which the package finished and confirmed first.
            code = 0
    elif interrupted:
        result.update(outcome="failed", reason="%s and the PC's log has no block of this run: outcome unknown" % how)
        return result
    else:
        code = rc
        confirmed = re.search(r"(?m)^(?:Not )?[Cc]onfirmed: the controller (?:runs the new|reports) firmware ([0-9.]+)",
                              output)
        after = confirmed.group(1) if confirmed else NOT_READ
    result["after"] = after
    if interrupted:
        result["reason"] = "%s; the PC's log block tells the outcome" % how
    if code == 0:
        result["outcome"] = "updated"
        return result
    if code == 2:
        result.update(outcome="not applicable",
                      reason=told(output) or "the package is not for this PC (exit code 2)")
        return result
    result["outcome"] = "failed"
    if code == 75:
        result["reason"] = "another run of the package stayed in progress (exit code 75)"
    elif code == 3:
        result["reason"] = "the package asked to try again later (exit code 3): " + (
            told(output) or fact(block, "verdict") or "no reason given")
    else:
        result["reason"] = "the package ended with exit code %d: %s" % (
            code, told(output) or "verdict " + (fact(block, "verdict") or "none"))
    return result


def summary(host, row):
    text = "%s before=%s after=%s outcome=%s\n" % (host, row["before"], row["after"], row["outcome"])
    if row.get("batch"):
        text += "batch: %s\n" % row["batch"]
    if row.get("started"):
        text += "started: %s\n" % row["started"]
    if row.get("reason"):
        text += "reason: %s\n" % row["reason"]
    if row.get("diagnosis"):
        text += "diagnosis: %s\n" % row["diagnosis"]
    if row.get("class"):
        text += "class: %s\n" % row["class"]
    for line in row.get("left over") or []:
        text += "left over: %s\n" % line
    if row.get("outcome") in FAILED:
        text += "next step: %s\n" % next_step(row.get("reason", ""))
    return text


COLUMNS = ["host", "outcome", "version before", "version after", "batch", "started", "reason", "diagnosis", "class",
           "next step", "results"]


def rows_of(state, hosts):
    rows = []
    for host in hosts:
        row = dict(state["pcs"].get(host) or {"host": host, "outcome": "not reached", "before": NOT_READ,
                                               "after": NOT_READ, "reason": "", "diagnosis": "", "class": "",
                                               "batch": "", "started": ""})
        row["next step"] = next_step(row.get("reason", "")) if row["outcome"] in FAILED else ""
        row["results"] = host + "/"
        rows.append(row)
    return rows


def report_csv(rows):
    out = io.StringIO()
    table = csv.writer(out, lineterminator="\n")
    table.writerow(COLUMNS)
    for row in rows:
        table.writerow([row["host"], row["outcome"], row["before"], row["after"], row.get("batch", ""),
                        row.get("started", ""), row["reason"], row["diagnosis"], row.get("class", ""),
                        row["next step"], row["results"]])
    return out.getvalue()


def report_html(rows, folder, state):
    counts = {}
    for row in rows:
        counts[row["outcome"]] = counts.get(row["outcome"], 0) + 1
    rank = {outcome: number for number, outcome in enumerate(ORDER)}
    ordered = sorted(enumerate(rows), key=lambda pair: (rank.get(pair[1]["outcome"], len(ORDER)), pair[0]))
    e = html.escape
    name = os.path.basename(folder)
    options = state.get("options") or {}
    facts = [
        ("started", state.get("start", "")), ("ended", state.get("end") or "not yet"),
        ("how it ended", state.get("ended", "")),
        ("package", "%s, carries firmware %s" % (state.get("package", ""), state.get("carried_version", ""))),
        ("package SHA-256", state.get("sha256", "")),
    ] + [(key, "%s" % value) for key, value in sorted(options.items())]
    lines = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8"><title>PD controller firmware rollout %s</title>' % e(name),
        "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse;margin-bottom:1em}"
        "td,th{border:1px solid #bbb;padding:.25em .6em;text-align:left;vertical-align:top}"
        ".failed,.unreachable,.still-running{background:#fdd}.not-reached{background:#eee}"
        ".updated,.would-update{background:#dfd}.ended{font-weight:bold}code{font-size:.9em}</style>",
        "</head><body>",
        "<h1>PD controller firmware rollout %s%s</h1>" % (e(name), " (dry run)" if state.get("dry_run") else ""),
        '<p class="ended" id="ended">%s</p>' % e(state.get("ended", "")),
        '<table id="rollout">%s</table>' % "".join(
            "<tr><th>%s</th><td><code>%s</code></td></tr>" % (e(key), e(value)) for key, value in facts),
        "<p>%d PCs.</p>" % len(rows),
        "<table><tr>%s</tr><tr>%s</tr></table>" % (
            "".join("<th>%s</th>" % e(outcome) for outcome in ORDER if outcome in counts),
            "".join('<td id="count-%s">%d</td>' % (e(outcome.replace(" ", "-")), counts[outcome])
                    for outcome in ORDER if outcome in counts)),
        "<h2>PCs</h2>",
        "<table><tr>%s</tr>" % "".join("<th>%s</th>" % e(column) for column in COLUMNS),
    ]
    for _, row in ordered:
        links = []
        place = os.path.join(folder, row["host"])
        names = sorted(os.listdir(place)) if os.path.isdir(place) else []
        for file_name in names:
            if file_name == "summary.txt" or file_name == "pd-update.log" or file_name.endswith(".rec"):
                links.append('<a href="%s">%s</a>' % (e(row["host"] + "/" + file_name, quote=True), e(file_name)))
        cells = [row["host"], row["outcome"], row["before"], row["after"], "%s" % row.get("batch", ""),
                 row.get("started", ""), row["reason"], row["diagnosis"], row.get("class", ""), row["next step"]]
        lines.append('<tr class="%s">%s<td>%s</td></tr>' % (
            e(row["outcome"].replace(" ", "-")), "".join("<td>%s</td>" % e(cell) for cell in cells), " ".join(links)))
    lines += ["</table>", "</body></html>", ""]
    return "\n".join(lines)


def save(module):
    params = module.params
    folder = params["folder"]
    hosts = params["hosts"] or []
    batch = params["batch"] or []
    gathered = params["gathered"] or []
    try:
        with open(os.path.join(folder, STATE)) as kept:
            state = json.load(kept)
    except (OSError, ValueError) as error:
        module.warn("cannot read %s in %s: %s" % (STATE, folder, error))
        state = {"batches": [], "pcs": {}, "options": {}}
    number = len(state["batches"]) + 1
    carried = state.get("carried_version", "")
    wait = (state.get("options") or {}).get("pd_update_stop_wait", "")
    results, files = {}, {}
    for index, host in enumerate(batch):
        pc = dict(gathered[index] if index < len(gathered) and gathered[index] else {})
        pc["host"] = host
        result = outcome_of(pc, carried, wait)
        files[host] = (result.pop("block"), result.pop("recording"), result.pop("recording_content"))
        result["batch"] = number
        results[host] = result
        state["pcs"][host] = result
    failed = sorted(host for host in batch if results[host]["outcome"] in FAILED)
    share = params["max_fail_percentage"]
    stop = bool(batch) and (len(failed) * 100 > share * len(batch) or len(failed) == len(batch))
    state["batches"].append({"number": number, "hosts": batch, "failed": failed})
    state["end"] = now()
    if stop:
        state["ended"] = "stopped after batch %d because %d of its %d PCs failed or were unreachable (%s; %d %% " \
                         "allowed)" % (number, len(failed), len(batch), ", ".join(failed), share)
    elif all(host in state["pcs"] for host in hosts):
        done = [row for row in state["pcs"].values() if row["outcome"] in FAILED]
        state["ended"] = "completed: %d %s, %d %s, %d failed or unreachable" % (
            number, "batch" if number == 1 else "batches", len(hosts), "PC" if len(hosts) == 1 else "PCs", len(done))
    else:
        state["ended"] = "not finished: batch %d done, the next not begun (the play still runs, or it was stopped)" % number

    def attempt(what, path, data):
        try:
            write_file(path, data)
            return True
        except OSError as error:
            module.warn("cannot write %s of %s: %s" % (os.path.basename(path), what, error))
            return False

    # Small files first, each whole: every PC's summary, the rollout's state and the report; then the
    # log blocks, and last the recordings (the largest).
    rows = rows_of(state, hosts)
    by_host = {row["host"]: row for row in rows}
    for host in hosts:
        place = os.path.join(folder, host)
        if host in batch or not os.path.exists(os.path.join(place, "summary.txt")):
            try:
                os.makedirs(place, exist_ok=True)
            except OSError as error:
                module.warn("cannot make the results folder of %s: %s" % (host, error))
                continue
            attempt(host, os.path.join(place, "summary.txt"), summary(host, by_host[host]))
    report_error = ""
    for file_name, text in ((STATE, json.dumps(state, indent=1, sort_keys=True) + "\n"),
                            ("report.csv", report_csv(rows)),
                            ("report.html", report_html(rows, folder, state))):
        try:
            write_file(os.path.join(folder, file_name), text)
        except OSError as error:
            report_error = report_error or "cannot write the fleet report %s: %s" % (
                os.path.join(folder, file_name), error)
    if report_error:
        module.warn(report_error)
    for host in batch:
        if files[host][0]:
            attempt(host, os.path.join(folder, host, "pd-update.log"), files[host][0])
    wrote_recording = False
    for host in batch:
        _, name, content = files[host]
        if name and name not in (".", "..") and content:
            try:
                data = base64.b64decode(content)
            except ValueError:
                module.warn("%s: the recording %s came garbled" % (host, name))
                continue
            wrote_recording = attempt(host, os.path.join(folder, host, name), data) or wrote_recording
    if wrote_recording and not report_error:
        # The report links the recordings now there.
        try:
            write_file(os.path.join(folder, "report.html"), report_html(rows, folder, state))
        except OSError as error:
            module.warn("cannot write the fleet report's links to the recordings: %s" % error)
    for host in batch:
        if gathered and gathered[batch.index(host)] and gathered[batch.index(host)].get("unread"):
            module.warn("%s: %s" % (host, gathered[batch.index(host)]["unread"]))
    module.exit_json(changed=False, pcs=results, stop=stop, report_error=report_error, ended=state["ended"])


def main():
    module = AnsibleModule(
        argument_spec={
            "state": {"type": "str", "choices": ["started", "saved"], "required": True},
            "root": {"type": "str"},
            "cwd": {"type": "str"},
            "dry_run": {"type": "bool", "default": False},
            "package": {"type": "path"},
            "carried_version": {"type": "str"},
            "options": {"type": "dict"},
            "folder": {"type": "path"},
            "hosts": {"type": "list", "elements": "str"},
            "batch": {"type": "list", "elements": "str"},
            "gathered": {"type": "list", "elements": "dict"},
            "max_fail_percentage": {"type": "int", "default": 0},
        },
        required_if=[("state", "started", ["root", "package"]), ("state", "saved", ["folder"])],
        supports_check_mode=True,
    )
    if module.params["state"] == "started":
        start(module)
    else:
        save(module)


if __name__ == "__main__":
    main()
