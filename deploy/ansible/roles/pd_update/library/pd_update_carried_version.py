#!/usr/bin/python3
"""The version of the firmware image the pd-update package carries."""

DOCUMENTATION = r"""
module: pd_update_carried_version
short_description: The firmware version the pd-update package carries
description:
  - Reads the firmware image's signature field out of the package (C(KVO4470-PD), the version's
    two bytes, the version as text such as C(0.04)). The package holds its image before the flash
    tool, whose simulated-bus build carries an image of its own, so the first field whose text
    agrees with its bytes is the carried image's.
options:
  path:
    description: The package (pd-update).
    type: path
    required: true
"""

RETURN = r"""
version:
  description: The carried version, e.g. C(0.04).
  type: str
  returned: success
control_node:
  description: The names and addresses of the control node itself, in lower case.
  type: list
  returned: success
"""

import re
import socket

from ansible.module_utils.basic import AnsibleModule


def carried_version(data):
    for match in re.finditer(rb"KVO4470-PD(..)(\d\.\d\d)", data, re.S):
        version = "%d.%02d" % (match.group(1)[0], match.group(1)[1])
        if version.encode() == match.group(2):
            return version
    return None


def main():
    module = AnsibleModule(argument_spec={"path": {"type": "path", "required": True}}, supports_check_mode=True)
    path = module.params["path"]
    try:
        with open(path, "rb") as package:
            data = package.read()
    except OSError as error:
        module.fail_json(msg="cannot read the package %s: %s" % (path, error))
    version = carried_version(data)
    if version is None:
        module.fail_json(msg="the package %s carries no firmware image with a signature field" % path)
    names = {"localhost", "localhost.localdomain", "ip6-localhost", "::1", "0.0.0.0"}
    for name in (socket.gethostname(), socket.getfqdn()):
        names.add(name.lower())
        try:
            names.update(address.lower() for address in socket.gethostbyname_ex(name)[2])
        except OSError:
            pass
    module.exit_json(changed=False, version=version, control_node=sorted(names))


if __name__ == "__main__":
    main()
