/* The real-mode setup program. Its addresses are offsets in its segment and in the image file alike. */
ENTRY(setup_start)

SECTIONS {
  /* The image tool writes the PE headers and the boot header in front of the entry. */
  boot_header = 0x1f1;
  . = 0x26c;
  .text : { KEEP(*(.entry)) *(.text .text.*) }

  /* The last page of the program is the PE section .compat, so it begins with the table that the image tool
     writes there. The PE section .setup is what lies between the first page and this one. */
  . = MAX(ALIGN(0x1000), 0x2000);
  .data : {
    compat_table = .;
    . += 16;
    *(.rodata .rodata.*)
    *(.data .data.*)
    KEEP(*(.version))
    KEEP(*(.signature))
    _edata = .;
  }
  ASSERT(_edata <= compat_table + 0x1000, "the setup program's data does not fit into the .compat page")

  .bss : ALIGN(16) {
    _bss = .;
    *(.bss .bss.*)
    . = ALIGN(16);
  }
  setup_end = .;
  setup_stack_size = 0x400;
  setup_stack_top = setup_end + setup_stack_size;
  ASSERT(setup_stack_top <= 0x8000, "the setup program with its data and stack is larger than 32 KiB")

  /DISCARD/ : { *(.comment .note.* .eh_frame) }
}
