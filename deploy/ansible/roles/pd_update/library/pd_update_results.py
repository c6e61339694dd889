#!/usr/bin/python3
"""The rollout's results on the control node: a folder per run, and per batch each PC's files and
the fleet report."""

DOCUMENTATION = r"""
module: pd_update_results
short_description: The pd-update rollout's results folder and fleet report
description:
  - C(state=started) makes this run's folder in I(root), named by the UTC time (C(-check) added
    for a dry run, C(-2), C(-3) for a second run within the same second), and points C(latest)
    in I(root) at it. Failing to make it fails the task: the results cannot be written.
  - C(state=saved) writes, for each PC of the batch, C(<host>/summary.txt), its run's log block
    (C(pd-update.log)) and a failed run's recording; for each PC of the play that has no folder
    yet, a summary saying it was not reached; then C(report.csv) and C(report.html) over every PC
    of the play. What cannot be written is a warning; this state never fails.
options:
  state:
    type: str
    choices: [started, saved]
    required: true
  root:
    description: The results folder (C(started)).
    type: path
  dry_run:
    type: bool
    default: false
  folder:
    description: This run's folder (C(saved)).
    type: path
  hosts:
    description: Every PC of the play, in the play's order.
    type: list
    elements: str
  results:
    description: For each of I(hosts), its outcome (host, outcome, before, after, reason, diagnosis, class), or an empty one when not reached.
    type: list
    elements: dict
  batch:
    description: The PCs of this batch.
    type: list
    elements: str
  gathered:
    description: For each of I(batch), its log block, the recording's name and base64 content, and what could not be read.
    type: list
    elements: dict
  carried_version:
    type: str
"""

RETURN = r"""
folder:
  description: This run's folder (C(started)).
  type: str
  returned: success
"""

import base64
import csv
import datetime
import html
import io
import os

from ansible.module_utils.basic import AnsibleModule

# Failures first in the HTML report; the rest in this order.
ORDER = ["failed", "unreachable", "not reached", "would update", "updated", "current", "newer"]
FAILED = ("failed", "unreachable")


def write_file(path, data):
    """Writes a file whole: a reader sees the old one or the new one."""
    part = path + ".part"
    with open(part, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    os.replace(part, path)


def start(module):
    root = module.params["root"]
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    if module.params["dry_run"]:
        stamp += "-check"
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
    module.exit_json(changed=False, folder=os.path.join(root, name))


def summary(host, result):
    text = "%s before=%s after=%s outcome=%s\n" % (
        host, result.get("before", "unknown"), result.get("after", "unknown"), result.get("outcome", "not reached"))
    if result.get("reason"):
        text += "reason: %s\n" % result["reason"]
    if result.get("diagnosis"):
        text += "diagnosis: %s\n" % result["diagnosis"]
    if result.get("class"):
        text += "class: %s\n" % result["class"]
    return text


def save_pc(module, folder, host, result, gathered):
    place = os.path.join(folder, host)
    os.makedirs(place, exist_ok=True)
    if gathered.get("block"):
        write_file(os.path.join(place, "pd-update.log"), gathered["block"])
    name = os.path.basename(gathered.get("recording") or "")
    if name and name not in (".", "..") and gathered.get("recording_content"):
        write_file(os.path.join(place, name), base64.b64decode(gathered["recording_content"]))
    if gathered.get("unread"):
        module.warn("%s: %s" % (host, gathered["unread"]))
    write_file(os.path.join(place, "summary.txt"), summary(host, result))


def report_csv(rows):
    out = io.StringIO()
    table = csv.writer(out, lineterminator="\n")
    table.writerow(["host", "outcome", "version before", "version after", "reason", "diagnosis", "class", "results"])
    for row in rows:
        table.writerow([row["host"], row["outcome"], row["before"], row["after"], row["reason"], row["diagnosis"],
                        row["class"], row["results"]])
    return out.getvalue()


def report_html(rows, folder, carried, dry_run):
    counts = {}
    for row in rows:
        counts[row["outcome"]] = counts.get(row["outcome"], 0) + 1
    rank = {outcome: number for number, outcome in enumerate(ORDER)}
    ordered = sorted(enumerate(rows), key=lambda pair: (rank.get(pair[1]["outcome"], len(ORDER)), pair[0]))
    e = html.escape
    lines = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8"><title>PD controller firmware rollout %s</title>' % e(os.path.basename(folder)),
        "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
        "td,th{border:1px solid #bbb;padding:.25em .6em;text-align:left;vertical-align:top}"
        ".failed,.unreachable{background:#fdd}.not-reached{background:#eee}.updated,.would-update{background:#dfd}</style>",
        "</head><body>",
        "<h1>PD controller firmware rollout %s%s</h1>" % (e(os.path.basename(folder)), " (dry run)" if dry_run else ""),
        "<p>The package carries firmware %s. %d PCs.</p>" % (e(carried or "unknown"), len(rows)),
        "<table><tr>%s</tr><tr>%s</tr></table>" % (
            "".join("<th>%s</th>" % e(outcome) for outcome in ORDER if outcome in counts),
            "".join('<td id="count-%s">%d</td>' % (e(outcome.replace(" ", "-")), counts[outcome])
                    for outcome in ORDER if outcome in counts)),
        "<h2>PCs</h2>",
        "<table><tr><th>host</th><th>outcome</th><th>before</th><th>after</th><th>reason</th><th>diagnosis</th>"
        "<th>class</th><th>results</th></tr>",
    ]
    for _, row in ordered:
        links = []
        place = os.path.join(folder, row["host"])
        names = sorted(os.listdir(place)) if os.path.isdir(place) else []
        for name in names:
            if name == "summary.txt" or name == "pd-update.log" or name.endswith(".rec"):
                links.append('<a href="%s">%s</a>' % (e(row["host"] + "/" + name, quote=True), e(name)))
        lines.append('<tr class="%s"><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>' % (
            e(row["outcome"].replace(" ", "-")), e(row["host"]), e(row["outcome"]), e(row["before"]),
            e(row["after"]), e(row["reason"]), e(row["diagnosis"]), e(row["class"]), " ".join(links)))
    lines += ["</table>", "</body></html>", ""]
    return "\n".join(lines)


def save(module):
    params = module.params
    folder = params["folder"]
    hosts = params["hosts"] or []
    results = params["results"] or []
    batch = params["batch"] or []
    gathered = params["gathered"] or []
    rows = []
    for number, host in enumerate(hosts):
        result = results[number] if number < len(results) and results[number] else {}
        rows.append({
            "host": host,
            "outcome": result.get("outcome", "not reached"),
            "before": result.get("before", "unknown"),
            "after": result.get("after", "unknown"),
            "reason": result.get("reason", ""),
            "diagnosis": result.get("diagnosis", ""),
            "class": result.get("class", ""),
            "results": os.path.join(folder, host),
        })
    by_host = {row["host"]: row for row in rows}
    for number, host in enumerate(batch):
        try:
            save_pc(module, folder, host, by_host.get(host, {}),
                    gathered[number] if number < len(gathered) and gathered[number] else {})
        except (OSError, ValueError) as error:
            module.warn("cannot save the results of %s in %s: %s" % (host, folder, error))
    for row in rows:
        place = os.path.join(folder, row["host"])
        if row["host"] not in batch and not os.path.exists(place):
            try:
                os.makedirs(place)
                write_file(os.path.join(place, "summary.txt"), summary(row["host"], {}))
            except OSError as error:
                module.warn("cannot save the results of %s in %s: %s" % (row["host"], folder, error))
    try:
        write_file(os.path.join(folder, "report.csv"), report_csv(rows))
        write_file(os.path.join(folder, "report.html"),
                   report_html(rows, folder, params["carried_version"], params["dry_run"]))
    except OSError as error:
        module.warn("cannot write the fleet report in %s: %s" % (folder, error))
    module.exit_json(changed=False)


def main():
    module = AnsibleModule(
        argument_spec={
            "state": {"type": "str", "choices": ["started", "saved"], "required": True},
            "root": {"type": "path"},
            "dry_run": {"type": "bool", "default": False},
            "folder": {"type": "path"},
            "hosts": {"type": "list", "elements": "str"},
            "results": {"type": "list", "elements": "dict"},
            "batch": {"type": "list", "elements": "str"},
            "gathered": {"type": "list", "elements": "dict"},
            "carried_version": {"type": "str"},
        },
        required_if=[("state", "started", ["root"]), ("state", "saved", ["folder"])],
        supports_check_mode=True,
    )
    if module.params["state"] == "started":
        start(module)
    else:
        save(module)


if __name__ == "__main__":
    main()
