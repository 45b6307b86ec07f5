# Scenarios run inside the guest, one per boot; sourced by /init, which calls
# scenario_NAME and reports its status. Everything printed goes to the serial
# console, where the host reads it; the lines that the host picks up begin
# with "ZELVM-".

NEW_SUBVERSION=00010207

uptime_s() { cut -d' ' -f1 /proc/uptime; }

# The hidraw node of a present HID device VID:PID (hex digits), or nothing.
hidraw_of() {
  want=$(printf 'HID_ID=0003:0000%s:0000%s' "$1" "$2" | tr a-f A-F)
  for h in /sys/class/hidraw/hidraw*; do
    [ -e "$h/device/uevent" ] || continue
    if grep -q "^$want\$" "$h/device/uevent"; then
      echo "/dev/$(basename "$h")"
      return 0
    fi
  done
  return 1
}

# Waits up to $3 seconds (default 10) for the hidraw node of VID:PID.
wait_hidraw() {
  tries=$(( ${3:-10} * 20 ))
  while [ $tries -gt 0 ]; do
    hidraw_of "$1" "$2" && return 0
    sleep 0.05
    tries=$((tries - 1))
  done
  echo "ZELVM no hidraw node for $1:$2" >&2
  return 1
}

# Runs the firmware tool from its directory and prints its output. TOOL_RC is
# its exit code read as signed 8 bits.
run_tool() {
  echo "ZELVM run ZelFwTool $*"
  start=$(uptime_s)
  /opt/zel/ZelFwTool "$@" > /tmp/tool.out 2>&1
  TOOL_RC=$?
  [ $TOOL_RC -gt 127 ] && TOOL_RC=$((TOOL_RC - 256))
  sed 's/^/  | /' /tmp/tool.out
  echo "ZELVM-TOOL $* rc=$TOOL_RC seconds=$(awk "BEGIN{print $(uptime_s) - $start}")"
}

# Runs a program that finds the device again on the bus's events, from the
# program directory, and prints its output; the line it ends with carries
# its wall time as run_tool's does.
run_on_events() {
  echo "ZELVM run $*"
  start=$(uptime_s)
  "$@" > /tmp/tool.out 2>&1
  TOOL_RC=$?
  [ $TOOL_RC -gt 127 ] && TOOL_RC=$((TOOL_RC - 256))
  sed 's/^/  | /' /tmp/tool.out
  echo "ZELVM-TOOL-ON-EVENTS $* rc=$TOOL_RC seconds=$(awk "BEGIN{print $(uptime_s) - $start}")"
}

# The download succeeded as the tool says it did.
expect_download_ok() {
  [ "$TOOL_RC" = 0 ] && grep -q '^download firmware succeeded!$' /tmp/tool.out && return 0
  echo "ZELVM download failed"
  return 1
}

# Lists the devices as the library sees them.
query() {
  /opt/zel/zel-vm-query > /tmp/query.out 2>&1
  cat /tmp/query.out
}

# The device VID:PID is listed in normal mode with the new sub-version.
expect_new_firmware() {
  query
  grep -q "^ZELVM-DEVICE $1:$2 mode=0 subversion=$NEW_SUBVERSION " /tmp/query.out && return 0
  echo "ZELVM $1:$2 does not show sub-version $NEW_SUBVERSION in normal mode"
  return 1
}

# A download through the boot file and the device's own way into DFU mode,
# then back in normal mode with the new firmware.
download_scenario() {
  wait_hidraw "$1" "$2" || return 1
  query
  run_tool -df fw.bin
  expect_download_ok || return 1
  expect_new_firmware "$1" "$2"
}

scenario_echo() {
  node=$(wait_hidraw 1209 0001) || return 1
  echo "ZELVM echo device at $node"
}

scenario_hid_patch() { download_scenario 1209 0002; }
scenario_boot_loader() { download_scenario 1209 0001; }
scenario_register_loader() { download_scenario 1209 0003; }

scenario_upload() {
  wait_hidraw 1209 0002 || return 1
  run_tool -uf /tmp/up.bin
  [ "$TOOL_RC" = 0 ] && grep -q '^upload firmware succeeded!$' /tmp/tool.out || return 1
  echo "ZELVM uploaded $(wc -c < /tmp/up.bin) bytes"
  cmp /tmp/up.bin /opt/zel/fw.bin && echo "ZELVM upload equals the image"
}

# The device on hub port 3, another one already in DFU mode on port 1: after
# each switch the search must come back to port 3.
scenario_hub() {
  wait_hidraw 1209 0002 || return 1
  wait_hidraw 040d 37ff || return 1
  for d in /sys/bus/usb/devices/*; do
    [ -f "$d/idVendor" ] && echo "ZELVM usb $(basename "$d") $(cat "$d/idVendor"):$(cat "$d/idProduct")"
  done
  query
  run_tool -df fw.bin
  expect_download_ok || return 1
  expect_new_firmware 1209 0002 || return 1
  grep -q '^ZELVM-DEVICE 040d:37ff mode=1 ' /tmp/query.out || { echo "ZELVM the other device is gone"; return 1; }
}

# The device drops off the bus in the middle of the download. The user gives
# up on that run; the device comes back in DFU mode (its image flag is not
# valid, so its firmware does not start) and a second run, which names the
# boot file itself, restores the image.
scenario_unplug() {
  wait_hidraw 1209 0002 || return 1
  echo "ZELVM run ZelFwTool -df fw.bin (to be cut off)"
  /opt/zel/ZelFwTool -df fw.bin > /tmp/tool.out 2>&1 &
  tool=$!
  wait_hidraw 040d 37ff 30 > /dev/null || { kill $tool; return 1; }
  while hidraw_of 040d 37ff > /dev/null; do sleep 0.05; done
  kill -9 $tool
  wait $tool
  echo "ZELVM device gone in DFU mode at $(uptime_s); tool stopped"
  sed 's/^/  | /' /tmp/tool.out
  wait_hidraw 040d 37ff 30 > /dev/null || return 1
  query
  grep -q '^ZELVM-DEVICE 040d:37ff mode=1 ' /tmp/query.out || return 1
  run_tool -b ZC7126.bin -df fw.bin
  expect_download_ok || return 1
  expect_new_firmware 1209 0002
}

scenario_unplug_retry() { download_scenario 1209 0002; }

# The device drops off in the middle of the download; another unit, with
# another serial number, comes back on its port in normal mode. zel-fwtool
# must not take it into DFU mode nor write it, and must fail naming both.
scenario_other_unit() {
  wait_hidraw 1209 0002 || return 1
  run_zel_fwtool download fw.bin
  [ "$ZEL_RC" != 0 ] || { echo "ZELVM the download of another unit succeeded"; return 1; }
  grep -q 'another device is on port .*: it shows 1209:0002, serial OTHER-9, but the device being updated showed 1209:0002, serial ' /tmp/zel.err ||
    { echo "ZELVM the other unit was not named"; return 1; }
  query
  grep -q '^ZELVM-DEVICE 1209:0002 mode=0 ' /tmp/query.out || { echo "ZELVM the other unit is not in normal mode"; return 1; }
}
scenario_back_in_normal() { download_scenario 1209 0002; }

scenario_bench() {
  wait_hidraw 1209 0001 || return 1
  /opt/zel/zel-vm-roundtrip 1209 0001 2000
}

# Devices of other makers come first on the bus. The library lists only
# ours, and the tool updates it.
scenario_other_makes() {
  wait_hidraw f055 0c0c || return 1
  wait_hidraw f055 f1d0 || return 1
  wait_hidraw 1209 0002 || return 1
  for h in /sys/class/hidraw/hidraw*; do
    echo "ZELVM $(basename "$h") $(grep '^HID_ID=' "$h/device/uevent")"
  done
  query
  grep -q '^ZELVM-DEVICES 1$' /tmp/query.out || { echo "ZELVM devices of other makers were listed"; return 1; }
  run_tool -df fw.bin
  expect_download_ok || return 1
  expect_new_firmware 1209 0002
}

# HID-patch downloads on the same device, with the fixed pauses and on the
# bus's events, in the tool's procedures and in zel-fwtool (writing every
# block, as the others do, not only those that differ). Each program runs
# twice, taking turns: the emulator translates a program's code the first
# time it runs it, which makes a first run seconds slower, so the second
# round is the one to compare.
FWTOOL_DOWNLOAD="/opt/zel/zel-fwtool --config /opt/zel --quiet download --no-skip fw.bin"
timed_downloads() {
  run_tool -df fw.bin
  expect_download_ok || return 1
  run_on_events /opt/zel/zel-vm-tool-events -df fw.bin
  expect_download_ok || return 1
  run_on_events $FWTOOL_DOWNLOAD
  [ "$TOOL_RC" = 0 ] || { echo "ZELVM zel-fwtool failed"; return 1; }
}
scenario_timing() {
  wait_hidraw 1209 0002 || return 1
  echo "ZELVM-TIMING first round"
  timed_downloads || return 1
  echo "ZELVM-TIMING second round"
  timed_downloads || return 1
  expect_new_firmware 1209 0002
}

# Waits up to 10 s until N hidraw nodes of VID:PID are present.
wait_hidraw_count() {
  tries=200
  want=$(printf 'HID_ID=0003:0000%s:0000%s' "$1" "$2" | tr a-f A-F)
  while [ $tries -gt 0 ]; do
    [ "$(grep -l "^$want\$" /sys/class/hidraw/hidraw*/device/uevent 2>/dev/null | wc -l)" -ge "$3" ] && return 0
    sleep 0.05
    tries=$((tries - 1))
  done
  echo "ZELVM fewer than $3 hidraw nodes for $1:$2" >&2
  return 1
}

# Runs zel-fwtool with the configuration beside it; ZEL_RC is its status.
run_zel_fwtool() {
  echo "ZELVM run zel-fwtool $*"
  start=$(uptime_s)
  /opt/zel/zel-fwtool --config /opt/zel "$@" > /tmp/zel.out 2> /tmp/zel.err
  ZEL_RC=$?
  sed 's/^/  | /' /tmp/zel.out
  sed 's/^/  ! /' /tmp/zel.err
  echo "ZELVM-TOOL zel-fwtool $* rc=$ZEL_RC seconds=$(awk "BEGIN{print $(uptime_s) - $start}")"
}

# Two devices of ours on ports 1 and 2 of a hub: both listed with their
# port paths; the second is updated by name, the first is left alone.
scenario_two_devices() {
  wait_hidraw_count 1209 0002 2 || return 1
  run_zel_fwtool list
  [ "$ZEL_RC" = 0 ] || return 1
  grep -q '^1-1\.1  .* 1209:0002 .* normal  00010203 ' /tmp/zel.out || { echo "ZELVM 1-1.1 not listed"; return 1; }
  grep -q '^1-1\.2  .* 1209:0002 .* normal  00010203 ' /tmp/zel.out || { echo "ZELVM 1-1.2 not listed"; return 1; }
  run_zel_fwtool download fw.bin
  [ "$ZEL_RC" = 6 ] || { echo "ZELVM two devices and none named were not refused"; return 1; }
  run_zel_fwtool download fw.bin --device 1-1.2
  [ "$ZEL_RC" = 0 ] || return 1
  wait_hidraw_count 1209 0002 2 || return 1
  run_zel_fwtool list
  grep -q "^1-1\.1  .* normal  00010203 " /tmp/zel.out || { echo "ZELVM the first device changed"; return 1; }
  grep -q "^1-1\.2  .* normal  $NEW_SUBVERSION " /tmp/zel.out || { echo "ZELVM the second device was not updated"; return 1; }
}
