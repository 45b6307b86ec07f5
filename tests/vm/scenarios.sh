# Host side of the scenarios: setup_NAME plugs the devices in before the boot,
# check_NAME (optional) looks at what they left behind. The guest side is
# scenario_NAME in guest/scenarios.sh. Flash dumps land in the work folder.
ZEL_VM_SCENARIOS="hid_patch upload boot_loader register_loader hub unplug unplug_retry back_in_normal other_unit other_makes two_devices timing bench"

FLAG_OFFSET=0x3000
ALL_BLOCKS=0xffffffff
# A device with a boot loader keeps block 0 out of every download.
WITHOUT_BOOT_BLOCK=0xfffffffe

# check_flash DUMP MASK valid|invalid
check_flash() {
  local said status
  said=$("$bin/zel-vm-data" check "$1" "$work/data/fw.bin" "$2" $FLAG_OFFSET "$3")
  status=$?
  echo "[vm] $scenario: $(basename "$1"): $said"
  return $status
}

setup_echo() { plug_device dev0 1 --echo; }

setup_hid_patch() { plug_device dev0 1 --kind hid-patch --flash-out "$work/hid_patch.flash"; }
check_hid_patch() { check_flash "$work/hid_patch.flash" $ALL_BLOCKS valid; }

setup_upload() {
  plug_device dev0 1 --kind hid-patch --flash-in "$work/data/fw.bin" --flash-out "$work/upload.flash"
}
check_upload() { check_flash "$work/upload.flash" $ALL_BLOCKS valid; }

setup_boot_loader() { plug_device dev0 1 --kind boot-loader --flash-out "$work/boot_loader.flash"; }
check_boot_loader() { check_flash "$work/boot_loader.flash" $WITHOUT_BOOT_BLOCK valid; }

setup_register_loader() {
  plug_device dev0 1 --kind register-7120 --flash-out "$work/register_loader.flash"
}
check_register_loader() { check_flash "$work/register_loader.flash" $ALL_BLOCKS valid; }

setup_hub() {
  plug_hub 1
  plug_device dev1 1.1 --kind dfu-mode --flash-out "$work/hub.other.flash"
  plug_device dev0 1.3 --kind hid-patch --flash-out "$work/hub.flash"
}
check_hub() {
  check_flash "$work/hub.flash" $ALL_BLOCKS valid &&
    check_flash "$work/hub.other.flash" $ALL_BLOCKS invalid
}

# Drops off at the 600th report in DFU mode: past the flag and block 0, in the
# middle of the blocks. Comes back 3 s later.
setup_unplug() {
  plug_device dev0 1 --kind hid-patch --flash-in "$work/data/fw-old.bin" --boot-flag $FLAG_OFFSET \
    --drop-at-report 600 --away-ms 3000 --drop-snapshot "$work/unplug.dropped.flash" \
    --flash-out "$work/unplug.flash"
}
check_unplug() {
  check_flash "$work/unplug.dropped.flash" $ALL_BLOCKS invalid &&
    check_flash "$work/unplug.flash" $ALL_BLOCKS valid
}

# The same drop, but the device is back after 1 s, while the tool still
# searches for it: the same run finds it again and writes the image anew.
setup_unplug_retry() {
  plug_device dev0 1 --kind hid-patch --flash-in "$work/data/fw-old.bin" --boot-flag $FLAG_OFFSET \
    --drop-at-report 600 --away-ms 1000 --drop-snapshot "$work/unplug_retry.dropped.flash" \
    --flash-out "$work/unplug_retry.flash"
}
check_unplug_retry() {
  check_flash "$work/unplug_retry.dropped.flash" $ALL_BLOCKS invalid &&
    check_flash "$work/unplug_retry.flash" $ALL_BLOCKS valid
}

# The same drop, but the device is back after 1 s in normal mode (its boot
# ROM does not look at the flag), and its normal-mode firmware answers every
# command it does not know with zeros. The run must take it into DFU mode
# again and write the whole image; it must never call the zeros a download.
setup_back_in_normal() {
  plug_device dev0 1 --kind hid-patch --flash-in "$work/data/fw-old.bin" --boot-flag $FLAG_OFFSET \
    --drop-at-report 600 --away-ms 1000 --back-in-normal-mode --zero-answers \
    --drop-snapshot "$work/back_in_normal.dropped.flash" --flash-out "$work/back_in_normal.flash"
}
check_back_in_normal() {
  check_flash "$work/back_in_normal.dropped.flash" $ALL_BLOCKS invalid &&
    check_flash "$work/back_in_normal.flash" $ALL_BLOCKS valid
}

# The device drops off in the middle of the blocks (zel-fwtool compares the
# 64 KiB first: about 1050 reports) and a second later another unit, with
# another serial number, is on the port in normal mode. It must not be
# written: the flash ends as it was when the device dropped off.
setup_other_unit() {
  plug_device dev0 1 --kind hid-patch --flash-in "$work/data/fw-old.bin" --boot-flag $FLAG_OFFSET \
    --drop-at-report 1800 --away-ms 1000 --back-as-serial OTHER-9 \
    --drop-snapshot "$work/other_unit.dropped.flash" --flash-out "$work/other_unit.flash"
}
check_other_unit() {
  check_flash "$work/other_unit.dropped.flash" $ALL_BLOCKS invalid || return 1
  if ! cmp -s "$work/other_unit.dropped.flash" "$work/other_unit.flash"; then
    echo "[vm] other_unit: the unit that came back was written"
    return 1
  fi
  echo "[vm] other_unit: the unit that came back was not written"
}

# Report round trips, ours against hidapi's, on the device in normal mode.
setup_bench() { plug_device dev0 1 --kind boot-loader; }

# Two devices of other makers on ports 1 and 2, attached before ours on port
# 3: a wireless receiver with 64-byte reports on the consumer page and a
# security key on the FIDO page, both composite, both willing to claim DFU
# support. The tool updates ours; neither of the others gets one report.
setup_other_makes() {
  plug_device dev1 1 --other-make receiver
  plug_device dev2 2 --other-make security-key
  plug_device dev0 3 --kind hid-patch --flash-out "$work/other_makes.flash"
}
check_other_makes() {
  check_flash "$work/other_makes.flash" $ALL_BLOCKS valid || return 1
  local id
  for id in dev1 dev2; do
    if ! grep -q "connection ended: 0 output reports, 0 input reports" "$work/other_makes.$id.log"; then
      echo "[vm] other_makes: the other make's device $id received reports"
      return 1
    fi
    echo "[vm] other_makes: $id received no report"
  done
}

# The same HID-patch download timed with the fixed pauses (ZelFwTool) and on
# the bus's events (the tool's procedures in zel-vm-tool-events, and
# zel-fwtool once it is built), on a device that is back on the bus 200 ms
# after it leaves it at each mode change.
setup_timing() {
  plug_device dev0 1 --kind hid-patch --switch-away-ms 200 --flash-out "$work/timing.flash"
}
# For each return of the device after a mode change, in order: how long the
# guest's kernel took to configure it, and the tool to send its first report
# after that (the search's share).
check_timing() {
  awk '/attached as/ { t = substr($2, 1, length($2) - 1); n++; a = t }
       /configured by the host/ { c = substr($2, 1, length($2) - 1) }
       /first output report/ && n > 1 {
         f = substr($2, 1, length($2) - 1)
         printf "[vm] timing: return %d as %s: configured %.3f s after it attached, first report %.3f s later\n", n - 1, id, c - a, f - c }
       /attached as/ { id = $5 }' "$work/timing.dev0.log"
  check_flash "$work/timing.flash" $ALL_BLOCKS valid
}

# Two of our devices behind a hub, both running the old firmware: zel-fwtool
# lists both with their port paths, and download --device updates the
# second alone.
setup_two_devices() {
  plug_hub 1
  plug_device dev0 1.1 --kind hid-patch --flash-in "$work/data/fw-old.bin" --flash-out "$work/two_devices.first.flash"
  plug_device dev1 1.2 --kind hid-patch --flash-in "$work/data/fw-old.bin" --flash-out "$work/two_devices.second.flash"
}
check_two_devices() {
  check_flash "$work/two_devices.second.flash" $ALL_BLOCKS valid || return 1
  if ! cmp -n 65536 "$work/data/fw-old.bin" "$work/two_devices.first.flash"; then
    echo "[vm] two_devices: the first device's flash changed"
    return 1
  fi
  echo "[vm] two_devices: the first device still holds the old image"
}
