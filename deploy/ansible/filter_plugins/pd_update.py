# The playbook's own filters.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible import context
from ansible.errors import AnsibleFilterError


def whole_rollout(pattern):
    """The host pattern as given, where the rollout runs whole; --start-at-task refused.

    Each PC's tasks read the results of the ones before them, and the rollout's checks, the
    package's version and the results folder come from the plays before the update: a rollout
    started at a later task would fail every PC it reaches, and one started at a task of the
    attempt (included as it runs) would match nothing, run nothing and end 0. Ansible templates
    the first play's hosts before anything runs: the refusal comes before any PC is touched,
    whatever the inventory."""
    start_at = context.CLIARGS.get("start_at_task")
    if start_at:
        raise AnsibleFilterError(
            "--start-at-task %r is refused: each PC's tasks read the results of the ones before them, and the "
            "rollout's checks and the package's version come first; nothing was done. Select parts of the "
            "rollout with tags instead (--skip-tags pd_update_run runs everything but the package), or PCs "
            "with --limit" % start_at)
    return pattern


class FilterModule(object):
    def filters(self):
        return {"pd_update_whole_rollout": whole_rollout}
