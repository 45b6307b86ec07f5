# The firmware of HID-DFU USB devices as an idempotent task, over
# zel-fwtool download --json.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: firmware
short_description: Write a firmware image into USB devices that update over HID
description:
  - Runs C(zel-fwtool download --json) on the managed host and reports one result per device.
  - Idempotent. Each block of the image is compared with the device's flash first, and only the blocks that
    differ are written; a device whose flash holds the image already is not written, and the task reports
    C(changed=false).
  - In check mode the module runs the full dry run, C(zel-fwtool download --dry-run). Comparing the flash needs
    the device's DFU mode, so even check mode switches each device into DFU mode and back, and the device
    does not do its usual work for a few seconds; nothing is written. With C(check_switch=false) check mode
    leaves the devices alone and reports that it could not compare.
  - With C(--diff) the task shows the blocks of 4 KiB that are (or, in check mode, would be) written.
  - The task fails with the tool's message and hint when a device fails, and before any device is touched when
    the image is missing or does not match C(sha256).
  - The image must be on the managed host; copy it there first, with M(ansible.builtin.copy) for example.
author:
  - zel-fwtool developers
requirements:
  - zel-fwtool on the managed host (package C(zel-fwtool))
options:
  image:
    description:
      - Path of the firmware image on the managed host.
    type: path
    required: true
  sha256:
    description:
      - The SHA-256 of the whole image file, as C(sha256sum) prints it.
      - When given, an image that does not match is refused before any device is touched.
    type: str
  device:
    description:
      - The device to update, as C(zel-fwtool --device) takes it, a port path (C(1-1.3)), a hidraw node or a
        serial number.
      - Without C(device) and C(all), the host must have exactly one device that can be updated.
    type: str
  all:
    description:
      - Update every device of the host that can be updated, in parallel (C(zel-fwtool download --all)).
    type: bool
    default: false
  verify:
    description:
      - Read back what was written before the image is marked valid.
    type: bool
    default: true
  backup:
    description:
      - Keep the firmware that the update replaces. C(zel-fwtool) keeps a backup of each device it updates from
        normal mode in its state folder; it cannot be turned off, so only C(true) is accepted.
    type: bool
    default: true
  config:
    description:
      - The folder of C(ZelDfuTool.ini) and C(zel.dat) (C(zel-fwtool --config)). A configuration with a
        C([Simulator]) section makes the tool drive simulated devices, for trying a playbook without hardware.
      - Default, the tool's own choice (C($ZEL_FWTOOL_CONFIG), then C(/etc/zel-fwtool)).
    type: path
  check_switch:
    description:
      - In check mode, switch the devices into DFU mode to compare their flash with the image.
      - With C(false), check mode leaves the devices in normal mode, cannot tell what would change, reports
        C(changed=false) and says so in a warning.
    type: bool
    default: true
  executable:
    description:
      - The zel-fwtool program to run.
    type: path
    default: zel-fwtool
attributes:
  check_mode:
    support: full
    details: Runs the full dry run, which switches each device into DFU mode and back (see C(check_switch)).
  diff_mode:
    support: full
    details: Shows the blocks of 4 KiB that are or would be written.
notes:
  - Each update is also recorded in the history of the managed host (C(zel-fwtool history)).
seealso:
  - module: zel.firmware.device_info
"""

EXAMPLES = r"""
- name: Copy the image to the host
  ansible.builtin.copy:
    src: files/fw-2.4.bin
    dest: /var/tmp/fw-2.4.bin
    mode: "0644"

- name: Update the device with serial number LAB-0042
  zel.firmware.firmware:
    image: /var/tmp/fw-2.4.bin
    sha256: 5f1c0b0ad1e1ab5e1f6d3c8a2c0a7e9b4d3f2e1a0b9c8d7e6f5a4b3c2d1e0f9a
    device: LAB-0042

- name: Update every device of the host
  zel.firmware.firmware:
    image: /var/tmp/fw-2.4.bin
    all: true
  register: update

- name: See what would change, without switching the devices
  zel.firmware.firmware:
    image: /var/tmp/fw-2.4.bin
    all: true
    check_switch: false
  check_mode: true
"""

RETURN = r"""
devices:
  description:
    - One result per device, as C(zel-fwtool download --json) prints it (its schema is
      C(/usr/share/zel-fwtool/zel-fwtool-result.schema.json)).
  returned: when the tool ran
  type: list
  elements: dict
  sample:
    - port: "1-1.3"
      serial: "LAB-0042"
      vendor_id: "1209"
      product_id: "0002"
      sub_version_before: "00010203"
      sub_version_after: "00020400"
      blocks_selected: 15
      blocks_written: 4
      blocks_skipped: 11
      written_blocks: [2, 3, 5, 9]
      verified: true
      changed: true
      result: written
      exit_code: 0
      message: download succeeded
      hint: null
      cause: null
image:
  description: The image as the tool read it, its path, length and digest.
  returned: when the tool ran
  type: dict
rc:
  description: The tool's exit status.
  returned: when the tool ran
  type: int
dry_run:
  description: C(false) for a real run, C(full) or C(no-switch) in check mode.
  returned: when the tool ran
  type: raw
simulated:
  description: The devices are simulated ones (the configuration has a C([Simulator]) section).
  returned: when the tool ran
  type: bool
cmd:
  description: The command line that was run.
  returned: when the tool ran
  type: list
  elements: str
"""

import hashlib
import json
import os

from ansible.module_utils.basic import AnsibleModule


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as image:
        for chunk in iter(lambda: image.read(1 << 16), b""):
            digest.update(chunk)
    return digest.hexdigest()


def command_line(module):
    params = module.params
    cmd = [params["executable"]]
    if params["config"]:
        cmd += ["--config", params["config"]]
    cmd += ["download", "--json", "--quiet"]
    if params["all"]:
        cmd.append("--all")
    elif params["device"]:
        cmd += ["--device", params["device"]]
    if not params["verify"]:
        cmd.append("--no-verify")
    if module.check_mode:
        cmd.append("--dry-run" if params["check_switch"] else "--dry-run=no-switch")
    # The image is the last argument, after "--": a name may begin with "-".
    cmd += ["--", params["image"]]
    return cmd


def device_failure(device):
    text = "%s: %s" % (device.get("port") or "?", device.get("message") or device.get("result"))
    if device.get("hint"):
        text += ": " + device["hint"]
    return text


def block_diff(devices, dry_run):
    key = "blocks_to_write" if dry_run else "written_blocks"
    diffs = []
    for device in devices:
        blocks = device.get(key)
        if not blocks:
            continue
        name = "%s (%s)" % (device.get("port"), device.get("serial") or "no serial number")
        lines = "".join("block %d (0x%05x)\n" % (block, block * 4096) for block in blocks)
        diffs.append({"before_header": name + ": flash", "after_header": name + ": image",
                      "before": "", "after": lines})
    return diffs


def main():
    module = AnsibleModule(
        argument_spec=dict(
            image=dict(type="path", required=True),
            sha256=dict(type="str"),
            device=dict(type="str"),
            all=dict(type="bool", default=False),
            verify=dict(type="bool", default=True),
            backup=dict(type="bool", default=True),
            config=dict(type="path"),
            check_switch=dict(type="bool", default=True),
            executable=dict(type="path", default="zel-fwtool"),
        ),
        mutually_exclusive=[("device", "all")],
        supports_check_mode=True,
    )
    params = module.params
    if not params["backup"]:
        module.fail_json(msg="backup: false is not supported: zel-fwtool keeps a backup of every device it updates")
    image = params["image"]
    # Everything about the image is checked before any device is touched.
    if not os.path.isfile(image):
        module.fail_json(msg="image %s not found on the managed host (copy it there first)" % image)
    if params["sha256"]:
        actual = file_sha256(image)
        if actual != params["sha256"].strip().lower():
            module.fail_json(msg="image %s has SHA-256 %s, not %s: refused, no device was touched"
                             % (image, actual, params["sha256"]), sha256=actual)

    cmd = command_line(module)
    rc, out, err = module.run_command(cmd)
    try:
        result = json.loads(out)
    except ValueError:
        module.fail_json(msg="zel-fwtool printed no result: %s" % (err.strip() or out.strip()), rc=rc, cmd=cmd,
                         stderr=err)
    devices = result.get("devices", [])
    dry_run = result.get("dry_run", False)
    facts = dict(devices=devices, image=result.get("image"), rc=rc, dry_run=dry_run,
                 simulated=result.get("simulated", False), cmd=cmd)
    if module._diff:
        facts["diff"] = block_diff(devices, dry_run)
    changed = any(device.get("changed") is True for device in devices)
    if rc != 0:
        failed = [device_failure(device) for device in devices if device.get("exit_code", 0) != 0]
        reason = "; ".join(failed) or err.strip() or "zel-fwtool ended with exit status %d" % rc
        module.fail_json(msg=reason, changed=changed, stderr=err, **facts)
    if any(device.get("changed") is None for device in devices):
        module.warn("check_switch is false: the devices were not switched into DFU mode, so what would change "
                    "is not known")
    module.exit_json(changed=changed, **facts)


if __name__ == "__main__":
    main()
