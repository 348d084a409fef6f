/* The EFI test loader, before objcopy makes a PE file of it. It is position-independent, but firmware moves
   only a file that has relocations, so it gets one empty block of them. */
ENTRY(loader_main)

SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.* .rodata .rodata.*) }
  .data : ALIGN(0x1000) { *(.data .data.* .got .got.plt .bss .bss.*) }
  .reloc : ALIGN(0x1000) { LONG(0x1000) LONG(12) LONG(0) }
  /DISCARD/ : { *(.comment .note.* .eh_frame) }
}
