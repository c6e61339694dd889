# What the checks and the programs they run share.

# The driver bound to the device at 0x40 of i2c-0, or "none".
driver_of_0x40() {
  if [ -e /sys/bus/i2c/devices/0-0040/driver ]; then
    readlink /sys/bus/i2c/devices/0-0040/driver | sed 's|.*/||'
  else
    echo none
  fi
}
