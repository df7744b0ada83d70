"""The two guests of the VM harness, x86-64 and ARMv7: how QEMU runs each,
where its reports and its serial line under test go, its cross compiler
and the built-in drivers a full boot leaves out."""

# The ARMv7 guest's report port, by the name QEMU gives it.  Init waits
# for the name: QEMU sends it after the console behind hvc0 is set up.
REPORT_PORT = "vmt.reports"

ARCHES = {
    "x86_64": {
        "qemu": ["qemu-system-x86_64", "-m", "256"],
        "console": "ttyS0",
        # The reports on the first 16550, the serial line under test on the
        # second (ttyS1), its far end the host's.
        "reports": ["-serial", "stdio"],
        "uart": "ttyS1",
        "cross": "",
        "vcpus": 4,
        # Built-in owner of major 247 on a stock boot: the cxl core.  Its
        # port driver goes too, or it logs an error about the missing bus.
        "blacklist": ["cxl_core_init", "cxl_port_driver_init"],
    },
    "arm": {
        "qemu": ["qemu-system-arm", "-M", "virt,highmem=off",
                 "-cpu", "cortex-a15", "-m", "256"],
        # The board has one PL011, and it is the serial line under test:
        # the reports take a virtio console, whose modules init loads.
        # Until that console is up, the kernel's early console is the
        # PL011, so that what it says before (a panic) shows at the far end.
        "console": "hvc0",
        "early_console": "earlycon",
        "reports": ["-device", "virtio-serial-device",
                    "-chardev", "stdio,id=reports",
                    "-device",
                    "virtconsole,chardev=reports,name=" + REPORT_PORT],
        "report_port": REPORT_PORT,
        "report_modules": ["kernel/drivers/virtio/virtio_mmio.ko",
                           "kernel/drivers/char/virtio_console.ko"],
        "uart": "ttyAMA0",
        "cross": "arm-linux-gnueabihf-",
        # More under TCG make every module load seconds slower, and race
        # no better.
        "vcpus": 2,
        # Dynamic majors go from 254 down; these take 247 and below.  The
        # block SCSI generic driver's 248 goes too: the report channel's
        # virtio console takes the highest free major at its load.
        "blacklist": ["meson_uart_init", "serial_omap_init",
                      "vt8500_serial_init", "tegra_uart_init",
                      "arc_serial_init", "stm32_usart_init",
                      "mmc_blk_init", "bsg_init"],
    },
}
