#!/usr/bin/env python3
"""Writes nights.test.yml: promtool's unit tests of the alert rules over
series that node exporter would serve for each kind of night. Run it after
changing a kind of night below, or the rules' texts; never edit its output
by hand.

Time 0 is a day's midnight; a sample every 10 minutes for three days. The
timer starts each night at 03:30; the program writes the figures as the
night starts (03:30) and as it ends (03:40). Each test is one store over
nights 0, 1 and 2, the middle night of the kind named; every alert is
checked on each day before its night, within the night's hour, past the
unit's two hours and before midnight.
"""
import pathlib

STEP = 600
DAY = 86400
SAMPLES = 3 * DAY // STEP
START = 3 * 3600 + 1800
END = START + STEP
LABELS = 'instance="db1:9100", job="node"'
FILE = "/var/lib/prometheus/node-exporter/backup-rename.prom"
RULES = {
    "BackupRenameNightFailed": (
        "page",
        "backup-rename's night was not clean on db1:9100",
        "Its closing line says why: journalctl -u backup-rename -p err",
        False,
    ),
    "BackupRenameFiguresNotWritten": (
        "page",
        "backup-rename wrote no figures tonight on db1:9100",
        "systemctl status backup-rename.timer backup-rename.service; df /var",
        True,
    ),
    "BackupRenameNightUnfinished": (
        "page",
        "backup-rename's night did not end on db1:9100",
        "The next night says whether it was cut short; backup-rename-undo lists the runs",
        False,
    ),
    "BackupRenameNewCollisions": (
        "info",
        "backup-rename met new taken names on db1:9100",
        "backup-rename-undo --refused latest lists them",
        False,
    ),
}

# What each kind of night writes: at its start and at its end, or not.
# clean: figures of a clean night (new_collisions as given);
# failed: a night that ended and was not clean (a fault, a zone refused);
# unwritten: no figures at all (/var full or read-only; the timer stopped);
# cut: the start's figures alone (a power cut during the night).
KINDS = {
    "clean with collisions": ("clean", 40),
    "clean, its collisions all old": ("clean", 0),
    "a fault": ("failed", 0),
    "a zone changed, nothing renamed": ("failed", 0),
    "a walk that stopped": ("failed", 0),
    "/var full or read-only": ("unwritten", 0),
    "a timer that stopped": ("unwritten", 0),
    "a power cut": ("cut", 0),
}
# Which alert each kind of night fires, and from how long after its start:
# a night's alert holds until the next night starts and writes again.
FIRES = {
    "failed": ("BackupRenameNightFailed", STEP),
    "unwritten": ("BackupRenameFiguresNotWritten", 3 * STEP),
    "cut": ("BackupRenameNightUnfinished", 2 * 3600 + 15 * 60),
}
# When each day's alerts are checked (seconds after its midnight): before
# its night starts, as it runs, within its hour, past the unit's bound, before midnight.
CHECKS = [START - STEP, START, START + 4 * STEP, 6 * 3600, 23 * 3600 + 50 * 60]


def expected(plan, collisions, at):
    """The alerts that should be firing at time at."""
    day = at // DAY if at % DAY >= START else at // DAY - 1
    if day < 0:
        return set()
    since = at - (day * DAY + START)
    night = plan[day]
    # A night cut short reads as one under way until the next one ends.
    if since < STEP and day > 0 and plan[day - 1] == "cut":
        return {"BackupRenameNightUnfinished"}
    if night == "clean":
        new = day == 1 and collisions and since >= STEP
        return {"BackupRenameNewCollisions"} if new else set()
    name, after = FIRES[night]
    return {name} if since >= after else set()


def nights(kind, collisions):
    """The series of three nights, the middle one of kind."""
    state = {"run": END - DAY, "success": END - DAY, "finished": 1, "mtime": END - DAY, "new": 0}
    series = {name: [] for name in state}
    plan = ["clean", kind, "clean"]
    for index in range(SAMPLES):
        day, at = divmod(index * STEP, DAY)
        night = plan[day]
        if at == START and night != "unwritten":
            state.update(run=day * DAY + START, finished=0, mtime=day * DAY + START, new=0)
        if at == END and night in ("clean", "failed"):
            end = day * DAY + END
            state.update(run=end, finished=1, mtime=end)
            if night == "clean":
                state.update(success=end, new=collisions if day == 1 else 0)
        for name, value in state.items():
            series[name].append(value)
    return series


def compress(values):
    """promtool's expanding notation: 'a' once, or 'axn' for a taken n more times."""
    out = []
    i = 0
    while i < len(values):
        j = i
        while j + 1 < len(values) and values[j + 1] == values[i]:
            j += 1
        out.append(str(values[i]) if j == i else f"{values[i]}x{j - i}")
        i = j + 1
    return " ".join(out)


def alert(name):
    severity, summary, description, with_file = RULES[name]
    return [
        "        - exp_labels:",
        f"            severity: {severity}",
        '            instance: "db1:9100"',
        "            job: node",
    ] + ([f'            file: "{FILE}"'] if with_file else []) + [
        "          exp_annotations:",
        f'            summary: "{summary}"',
        f'            description: "{description}"',
    ]


def main():
    lines = [
        "# Made by make-nights.py: do not edit.",
        "rule_files:",
        "  - ../../contrib/prometheus/backup-rename.rules.yml",
        f"evaluation_interval: {STEP // 60}m",
        "tests:",
    ]
    names = {"run": "backup_rename_last_run_timestamp_seconds",
             "success": "backup_rename_last_success_timestamp_seconds",
             "finished": "backup_rename_last_run_finished",
             "new": "backup_rename_last_run_new_collisions"}
    for title, (kind, collisions) in KINDS.items():
        series = nights(kind, collisions)
        lines += [f"  # {title}", f"  - interval: {STEP // 60}m", "    input_series:"]
        for key, metric in names.items():
            lines += [f"      - series: '{metric}{{{LABELS}}}'",
                      f"        values: '{compress(series[key])}'"]
        lines += [f"      - series: 'node_textfile_mtime_seconds{{file=\"{FILE}\", {LABELS}}}'",
                  f"        values: '{compress(series['mtime'])}'"]
        lines.append("    alert_rule_test:")
        plan = ["clean", kind, "clean"]
        for day in range(3):
            for check in CHECKS:
                at = day * DAY + check
                firing = expected(plan, collisions, at)
                for name in RULES:
                    lines += [f"      - eval_time: {at // 60}m", f"        alertname: {name}"]
                    if name in firing:
                        lines += ["        exp_alerts:"] + alert(name)
                    else:
                        lines += ["        exp_alerts: []"]
    pathlib.Path(__file__).with_name("nights.test.yml").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
