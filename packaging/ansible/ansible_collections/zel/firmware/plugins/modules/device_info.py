# The devices that zel-fwtool sees on the managed host, as facts.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: device_info
short_description: List the USB devices that update over HID, as facts
description:
  - Runs C(zel-fwtool list --json) on the managed host and returns its devices as the fact
    C(zel_firmware_devices).
  - Listing sends no command that changes a device and never switches one.
author:
  - zel-fwtool developers
requirements:
  - zel-fwtool on the managed host (package C(zel-fwtool))
options:
  config:
    description:
      - The folder of C(ZelDfuTool.ini) and C(zel.dat) (C(zel-fwtool --config)).
    type: path
  executable:
    description:
      - The zel-fwtool program to run.
    type: path
    default: zel-fwtool
attributes:
  check_mode:
    support: full
    details: Listing changes nothing; it runs in check mode too.
  diff_mode:
    support: none
seealso:
  - module: zel.firmware.firmware
"""

EXAMPLES = r"""
- name: Look at the devices
  zel.firmware.device_info:

- name: Show their firmware
  ansible.builtin.debug:
    msg: "{{ item.port }} {{ item.serial }} {{ item.sub_version }}"
  loop: "{{ zel_firmware_devices }}"
"""

RETURN = r"""
ansible_facts:
  description: The facts.
  returned: always
  type: dict
  contains:
    zel_firmware_devices:
      description:
        - One element per device, in normal and in DFU mode, as C(zel-fwtool list --json) prints it; a device
          that another process is using shows C(mode=busy) and the process.
      type: list
      elements: dict
      sample:
        - port: "1-1.3"
          hidraw: /dev/hidraw2
          vendor_id: "1209"
          product_id: "0002"
          release: "0100"
          mode: normal
          sub_version: "00010203"
          chipset_type: "0200"
          dfu_support: "0100"
          updatable: true
          serial: LAB-0042
          product: Sample device
"""

import json

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(
        argument_spec=dict(config=dict(type="path"), executable=dict(type="path", default="zel-fwtool")),
        supports_check_mode=True,
    )
    cmd = [module.params["executable"]]
    if module.params["config"]:
        cmd += ["--config", module.params["config"]]
    cmd += ["list", "--json"]
    rc, out, err = module.run_command(cmd)
    if rc != 0:
        module.fail_json(msg="zel-fwtool list failed: %s" % err.strip(), rc=rc, cmd=cmd)
    try:
        devices = json.loads(out)
    except ValueError:
        module.fail_json(msg="zel-fwtool list printed no JSON: %s" % out.strip(), rc=rc, cmd=cmd)
    module.exit_json(changed=False, ansible_facts=dict(zel_firmware_devices=devices))


if __name__ == "__main__":
    main()
