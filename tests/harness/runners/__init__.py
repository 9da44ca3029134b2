"""One module per way of running the program under test: sim (ktqisim in
process), vpc (ktqilnx under the ptrace runner), efi (ktqiefi in QEMU),
wine (ktqiwin.exe under Wine through winrun), linuxrun (ktqilnx on
Debian's own kernel in QEMU)."""
