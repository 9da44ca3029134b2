"""One module per way of running the program under test: sim (ktqisim in
process), vpc (ktqilnx under the ptrace runner), efi (ktqiefi in QEMU),
wine (ktqiwin.exe under Wine through winrun), linuxrun (ktqilnx on
Debian's own kernel in QEMU). KTQI_RUNNER names the one a
test process uses (harness.runner()); tests/CMakeLists.txt names the test
modules each one runs.

What every runner module provides:

VERSION, SUFFIX
    The version and usage suffix the program under test shows ("1.25" and
    "lnx" for ktqilnx and ktqisim, "1.26" and "efi" or "win"). SUFFIX also
    names the deliverable, for a case that only one build has.
program()
    The path of the program the runner starts (or of the runner itself
    where the program lives inside it).
machine_root()
    The directory to make machine directories in, or None for the system's
    temporary directory.
run(machine, args, stdin=None)
    One run of the program with args on the harness.Machine, with stdin
    (bytes, or None for none) as its key presses, in the machine directory
    as its working directory; a harness.Result (code, stdout, stderr).
run_batch(items)
    items: [(machine, args, stdin)]; the results in the same order. A runner
    may run them side by side, or all in one start of a slow machine: vpc,
    efi and wine run those on one machine directory one after another, in
    order; sim needs a machine directory per item.

What the runs can do, each a boolean every runner declares (the
deliverables' tables check these, or SUFFIX, never the runner's name):

HOST_FAULTS
    machine.conf host_fault lines take effect: the backend is the test
    machine's own, in process.
KEYS_CAN_RUN_OUT
    The program's key wait sees the end of stdin, so a run given too few
    keys ends; elsewhere it would wait for good.
DEVICE_FILES
    The program can name the computer's device files (/dev/null,
    /dev/full) as its files.
LARGE_FILES
    The program's files may be of 2 GB and more (sparse files in the
    machine directory).
TERMINAL
    command(machine, args) is the command line that runs the program on
    the caller's terminal (harness.terminal).

Extras of one runner only (its own options, such as vpc's refusals, efi's
runs without the driver, winrun's Windows versions and request record) are
documented in its module; a test module that uses them names the runner
with harness.only_runners.
"""
