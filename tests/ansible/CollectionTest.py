"""The zel.firmware collection run by ansible-playbook against simulated devices.

Each test writes a configuration with [Simulator] sections (from the sample
configuration of the try mode), a playbook of one task, and runs
`ansible-playbook -i localhost, -c local`; the task's result comes from the
tree callback, the counts from the recap, and the flash from the simulated
devices' flash files. The paths come from the environment (see
CMakeLists.txt).
"""
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

TOOL = os.environ["ZEL_CLI_PATH"]
FLASH_TABLE = os.environ["ZEL_FLASH_TABLE_PATH"]
BOOT_FILES = os.environ["ZEL_SIM_BOOT_FILES_PATH"]
COLLECTIONS = os.environ["ZEL_COLLECTIONS_PATH"]
TRY_DIR = os.environ["ZEL_TRY_DIR"]

BLOCK = 4096
FLAG_OFFSET = 0x3000
SUB_VERSION_OFFSET = 0x1000


def make_image(blocks, seed):
    generator = random.Random(seed)
    image = bytearray(generator.getrandbits(8) for _ in range(blocks * BLOCK))
    image[SUB_VERSION_OFFSET:SUB_VERSION_OFFSET + 4] = bytes([4, 3, 2, 1])
    image[FLAG_OFFSET:FLAG_OFFSET + 2] = b"\xaa\xaa"
    return bytes(image)


def recap(output):
    match = re.search(r"localhost\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=\d+\s+failed=(\d+)", output)
    if not match:
        raise AssertionError("no recap in:\n" + output)
    return {"ok": int(match[1]), "changed": int(match[2]), "failed": int(match[3])}


class Fleet:
    """A configuration folder with simulated devices, an image and a state folder."""

    def __init__(self, devices):
        self.root = tempfile.mkdtemp(prefix="zel-ansible-")
        self.config = os.path.join(self.root, "config")
        os.mkdir(self.config)
        with open(os.path.join(TRY_DIR, "ZelDfuTool.ini"), encoding="utf-8") as sample:
            text = sample.read()
        text = text[:text.index("\n[Simulator]") + 1]
        for number, keys in enumerate(devices, start=1):
            name = "Simulator" if number == 1 else "Simulator%d" % number
            text += "[%s]\nKind=HidPatch\nSerialNumber=FLEET-%d\nFlashFile=flash-%d.bin\nReportLog=reports-%d.log\n%s" % (
                name, number, number, number, keys)
        ini = os.path.join(self.config, "ZelDfuTool.ini")
        with open(ini, "w", encoding="utf-8") as out:
            out.write(text)
        subprocess.run([FLASH_TABLE, "--ini", ini, "encrypt", os.path.join(TRY_DIR, "flash-table.txt"),
                        os.path.join(self.config, "zel.dat")], check=True, capture_output=True)
        subprocess.run([BOOT_FILES, self.config], check=True, capture_output=True)
        self.image_bytes = make_image(16, 27)
        self.image = os.path.join(self.root, "fw.bin")
        with open(self.image, "wb") as out:
            out.write(self.image_bytes)
        self.sha256 = hashlib.sha256(self.image_bytes).hexdigest()

    def flash(self, number):
        path = os.path.join(self.config, "flash-%d.bin" % number)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as flash:
            return flash.read()

    def reports(self, number):
        path = os.path.join(self.config, "reports-%d.log" % number)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as log:
            return log.read()

    def holds_image(self, number):
        flash = self.flash(number)
        return flash is not None and flash[:len(self.image_bytes)] == self.image_bytes

    def play(self, arguments, *options):
        """Runs the module once; returns (task result, recap, output)."""
        lines = ["    image: %s" % json.dumps(self.image), "    config: %s" % json.dumps(self.config),
                 "    executable: %s" % json.dumps(TOOL)]
        lines += ["    %s: %s" % (key, json.dumps(value)) for key, value in arguments.items()]
        playbook = os.path.join(self.root, "play.yml")
        with open(playbook, "w", encoding="utf-8") as out:
            out.write("- hosts: localhost\n  gather_facts: false\n  tasks:\n"
                      "    - zel.firmware.firmware:\n    " + "\n    ".join(lines) + "\n")
        tree = os.path.join(self.root, "tree")
        shutil.rmtree(tree, ignore_errors=True)
        environment = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS,
                           ANSIBLE_CALLBACKS_ENABLED="ansible.builtin.tree", ANSIBLE_CALLBACK_TREE_DIR=tree,
                           ANSIBLE_NOCOLOR="1", ANSIBLE_LOCAL_TEMP=os.path.join(self.root, "tmp"),
                           ANSIBLE_HOME=os.path.join(self.root, "ansible-home"),
                           XDG_STATE_HOME=os.path.join(self.root, "state"))
        run = subprocess.run(["/usr/bin/ansible-playbook", "-i", "localhost,", "-c", "local", playbook, *options],
                             env=environment, capture_output=True, text=True, cwd=self.root)
        with open(os.path.join(tree, "localhost"), encoding="utf-8") as result:
            return json.load(result), recap(run.stdout), run.stdout + run.stderr

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class CollectionTest(unittest.TestCase):
    def fleet(self, devices):
        fleet = Fleet(devices)
        self.addCleanup(fleet.close)
        return fleet

    def test_first_run_changes_and_a_second_finds_nothing_to_write(self):
        fleet = self.fleet([""])
        result, counts, output = fleet.play({"sha256": fleet.sha256})
        self.assertEqual(counts, {"ok": 1, "changed": 1, "failed": 0}, output)
        self.assertTrue(fleet.holds_image(1))
        self.assertEqual(result["devices"][0]["result"], "written")
        self.assertEqual(result["devices"][0]["sub_version_after"], "01020304")

        flash = fleet.flash(1)
        result, counts, output = fleet.play({"sha256": fleet.sha256})
        self.assertEqual(counts, {"ok": 1, "changed": 0, "failed": 0}, output)
        self.assertEqual(result["devices"][0]["result"], "up-to-date")
        self.assertEqual(result["devices"][0]["written_blocks"], [])
        self.assertEqual(fleet.flash(1), flash)

    def test_check_mode_reports_the_change_and_writes_nothing(self):
        cases = [
            ("full dry run", {}, True, list(range(16))),
            ("without a switch", {"check_switch": False}, False, None),
        ]
        for name, arguments, changed, blocks in cases:
            with self.subTest(name):
                fleet = self.fleet([""])
                result, counts, output = fleet.play(arguments, "--check", "--diff")
                self.assertEqual(counts["failed"], 0, output)
                self.assertEqual(result["changed"], changed, output)
                self.assertEqual(result["devices"][0]["blocks_to_write"], blocks)
                self.assertIsNone(fleet.flash(1), "check mode wrote the flash")
                if blocks:
                    self.assertIn("+block 15 (0x0f000)", output)
                else:
                    self.assertIn("not known", " ".join(result.get("warnings", [])))

    def test_refusals_and_failures_fail_the_task_with_the_reason(self):
        cases = [
            ("wrong sha256: no device touched", "", {"sha256": "0" * 64}, "not " + "0" * 64, False),
            ("failing device: the hint", "FailDownloads=1\n", {}, "Run the download again", True),
            # Listing identifies the devices, and refuses before a write.
            ("two devices and none named", "", {}, "name one with --device", True),
        ]
        # touched: whether any report reached the device.
        for name, keys, arguments, reason, touched in cases:
            with self.subTest(name):
                devices = [keys, ""] if name.startswith("two") else [keys]
                fleet = self.fleet(devices)
                result, counts, output = fleet.play(arguments)
                self.assertEqual(counts["failed"], 1, output)
                self.assertIn(reason, result["msg"])
                self.assertEqual(fleet.reports(1) != "", touched, fleet.reports(1))
                self.assertFalse(fleet.holds_image(1))

    def test_all_reports_one_result_per_device(self):
        fleet = self.fleet(["", "", ""])
        result, counts, output = fleet.play({"all": True})
        self.assertEqual(counts, {"ok": 1, "changed": 1, "failed": 0}, output)
        self.assertEqual(sorted(device["port"] for device in result["devices"]), ["1-1.3", "1-1.4", "1-1.5"])
        for number in (1, 2, 3):
            self.assertTrue(fleet.holds_image(number), number)
        result, counts, output = fleet.play({"all": True})
        self.assertEqual(counts["changed"], 0, output)
        self.assertEqual([device["result"] for device in result["devices"]], ["up-to-date"] * 3)

    def test_device_info_gives_the_devices_as_facts(self):
        fleet = self.fleet(["", ""])
        playbook = os.path.join(fleet.root, "info.yml")
        with open(playbook, "w", encoding="utf-8") as out:
            out.write("- hosts: localhost\n  gather_facts: false\n  tasks:\n"
                      "    - zel.firmware.device_info:\n        config: %s\n        executable: %s\n"
                      "    - ansible.builtin.assert:\n        that: zel_firmware_devices | map(attribute='serial')"
                      " | list == ['FLEET-1', 'FLEET-2']\n" % (json.dumps(fleet.config), json.dumps(TOOL)))
        run = subprocess.run(["/usr/bin/ansible-playbook", "-i", "localhost,", "-c", "local", playbook],
                             env=dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_NOCOLOR="1",
                                      ANSIBLE_HOME=os.path.join(fleet.root, "ansible-home")),
                             capture_output=True, text=True)
        self.assertEqual(recap(run.stdout)["failed"], 0, run.stdout + run.stderr)

    def test_documentation_renders_without_warnings(self):
        for module in ("zel.firmware.firmware", "zel.firmware.device_info"):
            with self.subTest(module):
                run = subprocess.run(["/usr/bin/ansible-doc", module], capture_output=True, text=True,
                                     env=dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertNotIn("WARNING", run.stdout)
                self.assertIn("OPTIONS", run.stdout)


if __name__ == "__main__":
    unittest.main()
