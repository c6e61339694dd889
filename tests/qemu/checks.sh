# The native flash tool on a real kernel: Debian's armhf kernel with its i2c-dev and Versatile I2C
# adapter driver, under QEMU's vexpress-a9 machine. On the emulated bus (i2c-0) sit an AT24C
# EEPROM of 4 KB at 0x50 (2-byte offsets, zeros at start), TMP105 sensors at 0x48 and 0x40, a MAX7310
# port expander at 0x20 (it acknowledges two written bytes and refuses the third); nothing
# answers at 0x51. i2c-1 is in the device tree but not emulated: nothing here transfers on it.
#
# Each check runs the tool once and compares its exit code, standard output and standard error
# with what is written here. The checks run in order; later ones read what earlier ones wrote.
cd /tmp
failures=0
: >input

# check NAME EXIT STDOUT STDERR COMMAND...: the expected texts are printf formats.
check() {
  name=$1 want_exit=$2
  printf "$3" >want.out
  printf "$4" >want.err
  shift 4
  "$@" <input >got.out 2>got.err
  got_exit=$?
  read -r uptime _ </proc/uptime
  if [ $got_exit -eq $want_exit ] && diff want.out got.out >/dev/null && diff want.err got.err >/dev/null; then
    echo "ok - $name (${uptime} s)"
  else
    echo "FAIL - $name: exit $got_exit, expected $want_exit"
    diff -u want.out got.out
    diff -u want.err got.err
    failures=$((failures + 1))
  fi
  : >input
}

tool=/bin/KVOZEROvu
prompt='> '
in_use=' is in use. Please ensure that no other applications are using I2C.\n'

check "listing: both adapters, in bus-number order" 0 \
  '  FriendlyName DeviceId\n  Versatile I2C adapter /dev/i2c-0\n  Versatile I2C adapter /dev/i2c-1\n' '' \
  $tool -list

printf 'info\nwrite { 00 10 de ad be ef 01 }\nwriteread { 00 10 } 5\nwriteread {0x00 0x12} 2\nwriteread { 00 00 } 2\nwrite { 00 11 }\nread 3\nq\n' >input
check "shell: write the EEPROM, read it back" 0 \
"  Type 'help' for a list of commands\n\
${prompt}       DeviceId: /dev/i2c-0\n  Slave address: 0x50\n      Bus Speed: FastMode (400kHz)\n\
${prompt}${prompt} de ad be ef 1\n\
${prompt} be ef\n\
${prompt} 0 0\n\
${prompt}${prompt} ad be ef\n\
${prompt}" '' \
  $tool 0x50 i2c-0 x x x x

check "manual command: write the offset, read four bytes" 0 \
  'Manual CMD!!\nRead Data=DE AD BE EF \n' '' \
  $tool 0x50 1 W 2 4 00 10
check "manual command: its result file" 0 ' de ad be ef\n' '' od -An -tx1 ManualRead.bin

check "manual command: the sensor's high limit register (80 degrees)" 0 \
  'Manual CMD!!\nRead Data=50 00 \n' '' \
  $tool 0x48 0 W 1 2 03

check "E: no slave at the address" 0 'Exit TCPC Mode!!\n Address Fail!!\n' '' $tool 0x51 1 E

# The Versatile adapter is bit-banged (i2c-algo-bit): a data byte that is not acknowledged comes
# back as EIO, which the tool reads as an unknown error.
check "E: the third byte is not acknowledged" 0 'Exit TCPC Mode!!\n Unknown Error!!\n' '' $tool 0x20 1 E

# The expander's polarity register (2) reads F0 after reset.
# The expander's polarity register (2) reads F0 after reset; of a refused write, the bytes before
# the refused one have landed.
printf 'writeread { 02 } 1\nwrite { 02 5a }\nwriteread { 02 } 1\nwrite { 02 a5 00 }\nwriteread { 02 } 1\nq\n' >input
check "shell: two bytes go whole, the third is refused" 0 \
"  Type 'help' for a list of commands\n\
${prompt} f0\n\
${prompt}${prompt} 5a\n\
${prompt}The transfer failed for an unknown reason\n\
${prompt} a5\n\
${prompt}" '' \
  $tool 0x20 i2c-0 x x x x

# Another flash tool holds the adapter: a shell kept open on a pipe.
mkfifo hold
$tool 0x50 i2c-0 x x x x <hold >holder.out 2>&1 &
holder=$!
exec 3>hold
tries=0
until grep -q "Type 'help'" holder.out 2>/dev/null || [ $tries -ge 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
check "in use: another flash tool holds the adapter" 1 \
  'Exit TCPC Mode!!\n' "Error: Slave address 0x51 on bus /dev/i2c-0${in_use}" \
  $tool 0x51 1 E
echo q >&3
exec 3>&-
wait $holder
check "in use: the holder's session" 0 "  Type 'help' for a list of commands\n${prompt}" '' cat holder.out

# A kernel driver (the I2C core's own "dummy") claims 0x48: the message names it.
echo dummy 0x48 >/sys/bus/i2c/devices/i2c-0/new_device
check "in use: a kernel driver owns the address" 1 \
  'Exit TCPC Mode!!\n' "Error: Slave address 0x48 on bus /dev/i2c-0 is in use by the kernel driver dummy (device 0-0048).\
 The update package unbinds it for its run and binds it again; by hand: echo 0-0048 > /sys/bus/i2c/drivers/dummy/unbind,\
 and afterwards the same to its bind\n" \
  $tool 0x48 1 E
echo 0x48 >/sys/bus/i2c/devices/i2c-0/delete_device

# The controller's address owned by a real driver of the kernel package: lm75 bound to the
# TMP105 at 0x40. The launcher's own unbind and bind (pd-driver-release, its POSIX system as the
# native package makes it) around a program that stands where the launcher runs the tool.
insmod /lib/lm75.ko
echo lm75 0x40 >/sys/bus/i2c/devices/i2c-0/new_device
. /checks-lib.sh
lm75_in_use="Error: Slave address 0x40 on bus /dev/i2c-0 is in use by the kernel driver lm75 (device 0-0040).\
 The update package unbinds it for its run and binds it again; by hand: echo 0-0040 > /sys/bus/i2c/drivers/lm75/unbind,\
 and afterwards the same to its bind\n"
unbound='unbind: kernel driver lm75 unbound from 0-0040 for the update\n'
bound='bind: bound again afterwards\n'
check "lm75: bound to 0x40" 0 'lm75\n' '' driver_of_0x40
check "lm75: the tool alone names the driver and never unbinds it" 1 'Manual CMD!!\n' "$lm75_in_use" \
  $tool 0x40 0 W 1 2 03
check "lm75: still bound after the tool alone" 0 'lm75\n' '' driver_of_0x40
check "lm75: unbound while the launcher's program runs, bound again after" 0 "${unbound}none\n${bound}" '' \
  /bin/pd-driver-release /bin/sh -c '. /checks-lib.sh; driver_of_0x40'
check "lm75: the tool opens 0x40 while unbound (the sensor's high limit, 80 degrees)" 0 \
  "${unbound}Manual CMD!!\nRead Data=50 00 \n${bound}" '' \
  /bin/pd-driver-release $tool 0x40 0 W 1 2 03
check "lm75: bound again after a program that fails" 1 "${unbound}${bound}" '' /bin/pd-driver-release /bin/false
check "lm75: bound again, and the driver reads the sensor (0 degrees)" 0 'lm75\n0\n' '' \
  sh -c '. /checks-lib.sh; driver_of_0x40; cat /sys/bus/i2c/devices/0-0040/hwmon/hwmon*/temp1_input'
check "lm75: the tool alone finds it in use again" 1 'Manual CMD!!\n' "$lm75_in_use" $tool 0x40 0 W 1 2 03
check "lm75: PD_I2C_CONTROLLER names another adapter: nothing unbound there" 0 \
  'unbind: no kernel driver owns the address\nlm75\nbind: \n' '' \
  env PD_I2C_CONTROLLER=i2c-1 /bin/pd-driver-release /bin/sh -c '. /checks-lib.sh; driver_of_0x40'
echo 0x40 >/sys/bus/i2c/devices/i2c-0/delete_device

check "PD_I2C_CONTROLLER by bus name: the listing" 0 \
  '  FriendlyName DeviceId\n  Versatile I2C adapter /dev/i2c-1\n' '' \
  env PD_I2C_CONTROLLER=i2c-1 $tool -list
check "PD_I2C_CONTROLLER by adapter name: the first of that name" 0 \
  'Exit TCPC Mode!!\n Address Fail!!\n' '' \
  env "PD_I2C_CONTROLLER=Versatile I2C adapter" $tool 0x51 1 E
check "PD_I2C_CONTROLLER naming no adapter" 1 \
  'Exit TCPC Mode!!\n' 'Error: I2C controller not found\n' \
  env PD_I2C_CONTROLLER=i2c-7 $tool 0x51 1 E
printf 'info\nq\n' >input
check "PD_I2C_CONTROLLER: the shell's friendly name wins" 0 \
"  Type 'help' for a list of commands\n\
${prompt}       DeviceId: /dev/i2c-0\n  Slave address: 0x50\n      Bus Speed: FastMode (400kHz)\n\
${prompt}" '' \
  env PD_I2C_CONTROLLER=i2c-1 $tool 0x50 i2c-0 x x x x

echo "$failures failed"
[ $failures -eq 0 ]
