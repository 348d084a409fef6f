// The real-mode entry. A BIOS loader is not supported yet, so it stops the processor.
        .code16
        .section .entry, "ax"
        .globl  setup_start
setup_start:
        hlt
        jmp     setup_start
