"""Where a play's time goes: the wall time of each task (from its start to the next one's),
summed by task name, written to the file PD_TASK_TIMES names when the play ends. A test aid for
tests/ansible/measure, in the manner of profile_tasks (ansible.posix), which ansible-core lacks."""
import json
import os
import time

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
name: task_times
type: aggregate
short_description: the wall time of each task, summed by name
description: Writes the seconds of each task, by its name, as JSON to the file PD_TASK_TIMES names.
"""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "task_times"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.times, self.current, self.started = {}, None, None

    def _close(self):
        if self.current is not None:
            self.times[self.current] = self.times.get(self.current, 0.0) + time.monotonic() - self.started
        self.current = None

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._close()
        self.current, self.started = task.get_name(), time.monotonic()

    def v2_playbook_on_stats(self, stats):
        self._close()
        path = os.environ.get("PD_TASK_TIMES")
        if path:
            with open(path, "w") as out:
                json.dump(self.times, out, indent=1)
